# Fails when a file of the core includes a layer that its own layer may not
# see. Run by CTest: cmake -DROOT=<repository> -P check_layers.cmake
#
# Layers, lowest first; a layer sees itself and the layers listed for it:
#   util ← rt ← {sync, net} ← {api ← auth, realtime, store} ← driver ← service ← desktop
# Tests of a layer see the same, plus the test support of the layers below
# and the fake service. Desktop files see only the face (headers without Asio)
# except the bridge, which also sees rt/.
cmake_minimum_required(VERSION 3.25)

set(allowed_util "")
set(allowed_rt util)
set(allowed_sync util)
set(allowed_net util rt)
set(allowed_api util rt net)
set(allowed_auth util rt net api)
set(allowed_realtime util rt net)
set(allowed_store util rt)
set(allowed_driver util rt sync net api auth realtime store)
set(allowed_service util rt sync net api auth realtime store driver)
set(layers util rt sync net api auth realtime store driver service)

# What the desktop may include of the core.
set(face_headers
    util/expected.hpp util/json.hpp util/config.hpp util/text.hpp
    rt/types.hpp rt/future.hpp
    api/error.hpp api/session.hpp
    sync/model.hpp sync/engine.hpp sync/reduce.hpp
    driver/events.hpp driver/meta.hpp
    service/core.hpp service/download.hpp service/update.hpp)

set(problems "")

function(check_file file layer)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
        string(REGEX MATCH "^[^/]+" top "${inc}")
        if(NOT inc MATCHES "/")
            # A file of the same folder, written without its folder.
            continue()
        endif()
        if(NOT top IN_LIST layers)
            if(ARGN STREQUAL "test" AND (top STREQUAL "fake_service"))
                continue()
            endif()
            if(layer STREQUAL "desktop")
                continue()
            endif()
            string(APPEND problems "${file}: includes \"${inc}\", which is in no layer\n")
            set(problems "${problems}" PARENT_SCOPE)
            continue()
        endif()
        if(layer STREQUAL "desktop")
            if(NOT inc IN_LIST face_headers AND NOT (ARGN STREQUAL "bridge" AND top STREQUAL "rt"))
                string(APPEND problems "${file}: the desktop includes \"${inc}\", which is not in the core's face\n")
                set(problems "${problems}" PARENT_SCOPE)
            endif()
            continue()
        endif()
        if(top STREQUAL layer OR top IN_LIST allowed_${layer})
            continue()
        endif()
        string(APPEND problems "${file}: layer ${layer} includes \"${inc}\" of layer ${top}\n")
        set(problems "${problems}" PARENT_SCOPE)
    endforeach()
endfunction()

foreach(layer IN LISTS layers)
    file(GLOB_RECURSE sources ${ROOT}/mirl-core/src/${layer}/*.hpp ${ROOT}/mirl-core/src/${layer}/*.cpp)
    foreach(f IN LISTS sources)
        check_file(${f} ${layer})
    endforeach()
    file(GLOB_RECURSE tests ${ROOT}/mirl-core/tests/${layer}/*.hpp ${ROOT}/mirl-core/tests/${layer}/*.cpp)
    foreach(f IN LISTS tests)
        check_file(${f} ${layer} test)
    endforeach()
endforeach()

# A folder of src/ that is not a layer would escape the check.
file(GLOB folders LIST_DIRECTORIES true ${ROOT}/mirl-core/src/*)
foreach(f IN LISTS folders)
    get_filename_component(name ${f} NAME)
    if(IS_DIRECTORY ${f} AND NOT name IN_LIST layers)
        string(APPEND problems "${f}: a folder that is no layer\n")
    elseif(NOT IS_DIRECTORY ${f})
        string(APPEND problems "${f}: a file outside every layer\n")
    endif()
endforeach()

if(EXISTS ${ROOT}/mirl-desktop/src)
    file(GLOB_RECURSE desktop ${ROOT}/mirl-desktop/src/*.hpp ${ROOT}/mirl-desktop/src/*.cpp
        ${ROOT}/mirl-desktop/scripted/*.hpp ${ROOT}/mirl-desktop/scripted/*.cpp)
    foreach(f IN LISTS desktop)
        get_filename_component(stem ${f} NAME_WE)
        if(stem STREQUAL "bridge")
            check_file(${f} desktop bridge)
        else()
            check_file(${f} desktop)
        endif()
    endforeach()
endif()

if(problems)
    message(FATAL_ERROR "Include directions broken:\n${problems}")
endif()
message(STATUS "Include directions hold")
