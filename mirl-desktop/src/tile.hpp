// A small square standing for a board: a colour picked from the board's id
// and the first letter of its title. The board tiles with icons and logos
// will take its place.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <string_view>

namespace mirl_desktop::tile {

// The colour of the board tiles' palette for this id (as a board without a
// colour of its own gets).
QColor palette_color(std::string_view id);
// The first letter or digit of `text`, upper-cased (which may give more than
// one character: "ß" gives "SS"); "?" when there is none. Counted in code
// points, so a letter outside the Basic Multilingual Plane stays whole.
QString initial(const QString& text);

class LetterTile : public QWidget {
    Q_OBJECT
  public:
    LetterTile(int size, QWidget* parent = nullptr);
    void set(std::string_view id, const QString& title);
    const QString& letter() const { return letter_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int size_;
    QColor fill_;
    QString letter_;
};

}  // namespace mirl_desktop::tile
