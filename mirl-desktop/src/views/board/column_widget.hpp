// The widgets of the board screen's strip: one per list, kept by list id and
// updated in place, and the add-list column at its end. Both are the only
// drop targets of the board. They draw what they are given and report the
// user's gestures as signals; what a gesture does is the board's.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ui/text_input.hpp"
#include "views/board/column.hpp"
#include "views/board/drag.hpp"
#include "views/board/ticket_card.hpp"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace mirl_desktop::ui {
class ElidedLabel;
}  // namespace mirl_desktop::ui

namespace mirl_desktop::views::board {

class CardList;

// A small rounded text: the key prefix (outlined) and the count (filled).
class Pill : public QWidget {
    Q_OBJECT
  public:
    enum class Look { Outlined, Filled };
    Pill(Look look, QWidget* parent = nullptr);
    void set_text(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Look look_;
    QString text_;
};

// An icon tinted with the muted text colour of the theme in force.
class IconMark : public QWidget {
    Q_OBJECT
  public:
    IconMark(QString path, int size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString path_;
    int size_;
};

// A button whose icon follows the theme's muted text colour.
class IconButton : public QPushButton {
    Q_OBJECT
  public:
    IconButton(QString path, const QString& text, QWidget* parent = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void tint();
    QString path_;
};

// The list's header: its drag source, except while the list is in rename.
class ColumnHeader : public QWidget {
    Q_OBJECT
  public:
    explicit ColumnHeader(QWidget* parent = nullptr);
    bool draggable = true;

  Q_SIGNALS:
    void drag_requested();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::optional<QPoint> pressed_;
};

class ColumnWidget : public QWidget {
    Q_OBJECT
  public:
    ColumnWidget(std::string board_id, QString list_id, QWidget* parent);

    const QString& list_id() const { return list_id_; }
    const std::string& board_id() const { return board_id_; }
    // The column's data and how many of its cards show.
    void set_column(const column::Column& column, std::size_t limit);
    // Its board was closed: drops on it are refused from now on.
    void retire() { retired_ = true; }
    // Shows `input` (a child of `header()`) in place of the title; null
    // brings the title back.
    void show_rename(ui::TextInput* input);
    // Shows `input` (a child of `composer_box()`) in place of "Add ticket".
    void show_composer(ui::TextInput* input);
    void set_selected(const std::optional<QString>& id);
    void set_renaming(const std::optional<QString>& id, int input_height);
    void set_highlight(bool on);
    bool highlighted() const { return highlight_; }

    // The widgets Tab stops at, in the order they show.
    std::vector<QWidget*> tab_stops() const;
    // The stop that shows below the cards: "Add ticket", or its composer.
    QWidget* stop_below_cards() const;
    CardList* cards() const { return cards_; }
    ColumnHeader* header() const { return header_; }
    QWidget* composer_box() const { return composer_box_; }
    QPushButton* menu_button() const { return menu_; }
    QPushButton* add_ticket_button() const { return add_ticket_; }

  Q_SIGNALS:
    void list_menu_requested(const QString& list);
    void composer_requested(const QString& list);
    void list_drag_requested(const QString& list);
    void ticket_clicked(const QString& ticket);
    void ticket_double_clicked(const QString& ticket);
    void card_menu_requested(const QString& ticket, QPoint global_pos);
    void ticket_drag_requested(const QString& list, const QString& ticket);
    void show_more_requested(const QString& list);
    // Card positions moved on screen (scroll, resize, new cards).
    void cards_moved();
    // A ticket dropped on this column before the card `before` (none: at its end).
    void ticket_dropped(const mirl_desktop::views::board::drag::DraggedTicket& ticket,
                        const QString& list, const std::optional<QString>& before);
    // A list dropped on this column: before it.
    void list_dropped(const mirl_desktop::views::board::drag::DraggedList& list,
                      const std::optional<QString>& before);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    // The card a ticket dropped at `pos` (in this widget) would go before.
    std::optional<QString> slot_at(QPoint pos) const;
    void clear_drag_looks();

    std::string board_id_;
    QString list_id_;
    QString title_text_;
    bool needs_person_flag_ = false;
    std::size_t limit_ = 0;
    bool has_column_ = false;
    bool retired_ = false;
    bool highlight_ = false;
    std::optional<QString> selected_;
    std::optional<QString> renaming_;
    int renaming_height_ = 0;

    ColumnHeader* header_ = nullptr;
    QHBoxLayout* header_row_ = nullptr;
    ui::ElidedLabel* title_ = nullptr;
    IconMark* needs_person_ = nullptr;
    Pill* count_ = nullptr;
    QPushButton* menu_ = nullptr;
    CardList* cards_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* add_ticket_box_ = nullptr;
    QPushButton* add_ticket_ = nullptr;
    QWidget* composer_box_ = nullptr;
    QPointer<ui::TextInput> rename_input_;
    QPointer<ui::TextInput> composer_input_;
};

class AddListColumn : public QWidget {
    Q_OBJECT
  public:
    explicit AddListColumn(QWidget* parent);
    // Shows `input` (a child of `box()`) in place of "Add list".
    void show_composer(ui::TextInput* input);
    QWidget* box() const { return box_; }
    std::vector<QWidget*> tab_stops() const;
    QPushButton* button() const { return button_; }
    bool highlighted() const { return highlight_; }
    bool composing() const { return composer_input_ != nullptr; }
    // Drops belong to the board that is open when they arrive; none refuses them.
    std::optional<std::string> board_id;

  Q_SIGNALS:
    void composer_requested();
    // A list dropped here: to the end of the board.
    void list_dropped(const mirl_desktop::views::board::drag::DraggedList& list);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    bool highlight_ = false;
    QPushButton* button_ = nullptr;
    QWidget* box_ = nullptr;
    QPointer<ui::TextInput> composer_input_;
};

}  // namespace mirl_desktop::views::board
