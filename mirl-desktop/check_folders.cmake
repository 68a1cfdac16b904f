# Fails when a desktop file includes a folder above its own, when desktop
# files include each other in a cycle, or when a file's code is not in the
# namespace its folder names. Run by CTest:
#   cmake -DROOT=<repository> -P check_folders.cmake
#
# Folders of mirl-desktop/src, lowest first; a file sees its own folder and
# the folders below it:
#   platform ← ui ← state ← views ← shell ← app
# A file's header and source are one unit ("views/sidebar"); a cycle is a unit
# that reaches itself through the includes of other units.
# Namespaces follow the folders, as in the core: views/board/model.cpp opens
# mirl_desktop::views::board, or one more level named after its own file
# (views/board/drag.cpp: mirl_desktop::views::board::drag). A file may name
# other folders' namespaces to declare what it uses from them, but every
# desktop namespace belongs to a folder, or to a file in it.
cmake_minimum_required(VERSION 3.25)

set(folders platform ui state views shell app)
# Cycles still being taken apart elsewhere, as pairs of units "a|b". The check
# fails once a listed pair is no longer a cycle, so the list only shrinks.
set(known_cycles "")

set(src ${ROOT}/mirl-desktop/src)
set(problems "")
file(GLOB_RECURSE sources RELATIVE ${src} ${src}/*.hpp ${src}/*.cpp)
set(units "")
foreach(f IN LISTS sources)
    string(REGEX REPLACE "\\.(hpp|cpp)$" "" unit "${f}")
    list(APPEND units ${unit})
endforeach()
list(REMOVE_DUPLICATES units)

function(rank_of path out)
    string(REGEX MATCH "^[^/]+" top "${path}")
    list(FIND folders "${top}" r)
    if(NOT path MATCHES "/")
        set(r -1)
    endif()
    set(${out} ${r} PARENT_SCOPE)
endfunction()

foreach(unit IN LISTS units)
    set(edges_${unit} "")
    rank_of(${unit} own)
    if(own EQUAL -1)
        string(APPEND problems "${unit}: in no folder of ${folders}\n")
        continue()
    endif()
    foreach(ext hpp cpp)
        if(NOT EXISTS ${src}/${unit}.${ext})
            continue()
        endif()
        file(STRINGS ${src}/${unit}.${ext} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
            if(NOT EXISTS ${src}/${inc})
                continue()  # the core's face, checked by check_layers.cmake
            endif()
            string(REGEX REPLACE "\\.(hpp|cpp)$" "" target "${inc}")
            if(target STREQUAL unit)
                continue()
            endif()
            rank_of(${target} theirs)
            if(theirs GREATER own)
                string(APPEND problems "${unit}.${ext}: includes \"${inc}\" of a folder above its own\n")
            endif()
            list(APPEND edges_${unit} ${target})
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES edges_${unit})
endforeach()

# The units `from` reaches, leaving out the edges inside a known cycle.
function(reach from out)
    set(seen "")
    set(todo ${edges_${from}})
    while(todo)
        list(POP_FRONT todo u)
        if(u IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${u})
        foreach(next IN LISTS edges_${u})
            if("${u}|${next}" IN_LIST known_cycles OR "${next}|${u}" IN_LIST known_cycles)
                continue()
            endif()
            list(APPEND todo ${next})
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

foreach(unit IN LISTS units)
    reach(${unit} reached)
    if(unit IN_LIST reached)
        set(via "")
        foreach(u IN LISTS edges_${unit})
            reach(${u} back)
            if(unit IN_LIST back OR u STREQUAL unit)
                list(APPEND via ${u})
            endif()
        endforeach()
        string(APPEND problems "${unit}: in an include cycle (through ${via})\n")
    endif()
endforeach()

foreach(pair IN LISTS known_cycles)
    string(REPLACE "|" ";" ends "${pair}")
    list(GET ends 0 a)
    list(GET ends 1 b)
    if(NOT b IN_LIST edges_${a} OR NOT a IN_LIST edges_${b})
        string(APPEND problems "known cycle ${pair} is gone: take it off known_cycles\n")
    endif()
endforeach()

# Namespaces: each file opens its own, and no file opens one that no folder or
# file names.
set(namespaces "")
foreach(unit IN LISTS units)
    get_filename_component(dir ${unit} DIRECTORY)
    get_filename_component(stem ${unit} NAME)
    string(REPLACE "/" "::" ns "mirl_desktop::${dir}")
    list(APPEND namespaces ${ns} ${ns}::${stem})
endforeach()
foreach(f IN LISTS sources)
    if(f STREQUAL "app/main.cpp")
        continue()  # only calls the program's main
    endif()
    get_filename_component(dir ${f} DIRECTORY)
    get_filename_component(stem ${f} NAME_WE)
    string(REPLACE "/" "::" own "mirl_desktop::${dir}")
    file(STRINGS ${src}/${f} opened REGEX "^namespace mirl_desktop[A-Za-z_:]* {")
    set(has_own FALSE)
    foreach(line IN LISTS opened)
        string(REGEX REPLACE "^namespace ([A-Za-z_:]+) {.*" "\\1" ns "${line}")
        if(ns STREQUAL own OR ns STREQUAL "${own}::${stem}")
            set(has_own TRUE)
        elseif(NOT ns IN_LIST namespaces)
            string(APPEND problems "${f}: opens ${ns}, which no desktop folder or file names\n")
        endif()
    endforeach()
    if(NOT has_own)
        string(APPEND problems "${f}: its code is not in ${own} or ${own}::${stem}\n")
    endif()
    # A namespace named after another file of the folder belongs in that file.
    file(STRINGS ${src}/${f} nested REGEX "^namespace [a-z_]+ {")
    foreach(line IN LISTS nested)
        string(REGEX REPLACE "^namespace ([a-z_]+) {.*" "\\1" name "${line}")
        if(NOT name STREQUAL stem AND "${dir}/${name}" IN_LIST units)
            string(APPEND problems "${f}: opens ${name}, which belongs in ${dir}/${name}\n")
        endif()
    endforeach()
endforeach()

if(problems)
    message(FATAL_ERROR "Desktop folders broken:\n${problems}")
endif()
message(STATUS "Desktop folders, includes and namespaces hold")
