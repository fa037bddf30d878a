# Checks the CCTV_* settings and writes them, as C++ constants, into
# DIR/config.h.  A value that cannot work stops the configuration here,
# not at run time.

# Every control character (1 to 31 and 127) as one regex bracket.
set(_cctv_control "")
foreach(code RANGE 1 31)
  string(ASCII ${code} c)
  string(APPEND _cctv_control "${c}")
endforeach()
string(ASCII 127 c)
set(_cctv_control "[${_cctv_control}${c}]")

# Sets OUT to VALUE as the body of a C string literal.
function(_cctv_c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_cctv_check_mail_setting name)
  if("${${name}}" STREQUAL "")
    message(FATAL_ERROR "${name} is empty: it must name a mail address or domain")
  endif()
  if("${${name}}" MATCHES "${_cctv_control}")
    message(FATAL_ERROR "${name} holds a line break or other control character: "
                        "it would end an SMTP command early")
  endif()
endfunction()

function(_cctv_check_whole_number name low high)
  if(NOT "${${name}}" MATCHES "^[0-9]+$" OR "${${name}}" LESS ${low} OR "${${name}}" GREATER ${high})
    message(FATAL_ERROR "${name} is \"${${name}}\": it must be a whole number from ${low} to ${high}")
  endif()
endfunction()

# Sets OUT to VALUE as one quoted word of a systemd unit, in which "%"
# starts a specifier.
function(cctv_systemd_word out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "%" "%%" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# Writes the mask of CCTV_MASK into HEADER, read here so that the program
# reads no file at run time; without a mask, one that watches the whole
# frame. An image that cannot be read, or watches nothing, stops here.
function(_cctv_write_mask header)
  if("${CCTV_MASK}" STREQUAL "")
    file(WRITE ${header}.new "// No mask: the whole frame is watched.\n#pragma once\n\n"
         "constexpr int mask_width = 0;\nconstexpr int mask_height = 0;\n"
         "constexpr unsigned char mask_bits[] = {0};\n")
  else()
    find_program(CCTV_PYTHON3 python3 REQUIRED)
    execute_process(COMMAND ${CCTV_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/mask_header.py
                            ${CCTV_MASK} ${header}.new
                    RESULT_VARIABLE failed OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed)
      message(FATAL_ERROR "CCTV_MASK is \"${CCTV_MASK}\": ${said}")
    endif()
    message(STATUS "CCTV_MASK: ${said}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CCTV_MASK})
  endif()
  # Written only when it changed: the program is not built again for nothing.
  configure_file(${header}.new ${header} COPYONLY)
  file(REMOVE ${header}.new)
endfunction()

function(cctv_write_config dir)
  if(NOT "${CCTV_BASE_DIR}" MATCHES "^/")
    message(FATAL_ERROR "CCTV_BASE_DIR is \"${CCTV_BASE_DIR}\": it must be an absolute path")
  endif()
  if("${CCTV_BASE_DIR}" MATCHES "${_cctv_control}")
    message(FATAL_ERROR "CCTV_BASE_DIR holds a control character")
  endif()
  # systemd applies no escapes in ReadWritePaths=, so these have no way in.
  if("${CCTV_BASE_DIR}" MATCHES "[\"\\]")
    message(FATAL_ERROR "CCTV_BASE_DIR holds a double quote or a backslash: "
                        "it cannot be written in the service unit")
  endif()
  if("${CCTV_CAMERA}" STREQUAL "" OR "${CCTV_CAMERA}" MATCHES "${_cctv_control}")
    message(FATAL_ERROR "CCTV_CAMERA must be a camera index or a source name without control characters")
  endif()
  foreach(name CCTV_SENDER CCTV_RECIPIENT CCTV_HELO_DOMAIN)
    _cctv_check_mail_setting(${name})
  endforeach()
  # The envelope holds one address as it stands: a list, a display name or
  # a quoted part would go out as one MAIL FROM or RCPT TO, or be refused.
  foreach(name CCTV_SENDER CCTV_RECIPIENT)
    if(NOT "${${name}}" MATCHES "^[^@ ,<>\"'()\\;:]+@[^@ ,<>\"'()\\;:]+$")
      message(FATAL_ERROR "${name} is \"${${name}}\": it must be one plain address, local@domain, "
                          "without spaces, commas, angle brackets or quotes (several recipients: "
                          "an alias of the mail server, see docs/mail-servers.md)")
    endif()
  endforeach()
  if(NOT "${CCTV_THRESHOLD}" MATCHES "^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$")
    message(FATAL_ERROR "CCTV_THRESHOLD is \"${CCTV_THRESHOLD}\": it must be a number")
  endif()
  if(NOT "${CCTV_THRESHOLD}" GREATER 0)
    message(FATAL_ERROR "CCTV_THRESHOLD is \"${CCTV_THRESHOLD}\": it must be above 0, "
                        "or every pair is motion")
  endif()
  if(NOT "${CCTV_MOTION_SHARE}" MATCHES "^([0-9]+\\.?[0-9]*|\\.[0-9]+)$" OR
     NOT "${CCTV_MOTION_SHARE}" LESS 100)
    message(FATAL_ERROR "CCTV_MOTION_SHARE is \"${CCTV_MOTION_SHARE}\": it must be a per cent "
                        "from 0 (the mean test) to below 100, such as 0.5")
  endif()
  _cctv_check_whole_number(CCTV_SMTP_PORT 1 65535)
  _cctv_check_whole_number(CCTV_SMTP_TIMEOUT 1 86400)
  _cctv_check_whole_number(CCTV_MAIL_GAP 0 31536000)
  _cctv_check_whole_number(CCTV_MIN_FREE_MB 0 1000000000)
  _cctv_check_whole_number(CCTV_KEEP_DAYS 0 36500)
  _cctv_check_whole_number(CCTV_CAMERA_GRACE 0 86400)
  if(NOT "${CCTV_REPORT_AT}" STREQUAL "" AND
     NOT "${CCTV_REPORT_AT}" MATCHES "^([01][0-9]|2[0-3]):[0-5][0-9]$")
    message(FATAL_ERROR "CCTV_REPORT_AT is \"${CCTV_REPORT_AT}\": it must be a local time HH:MM "
                        "(00:00 to 23:59), or empty for no daily report")
  endif()
  _cctv_check_whole_number(CCTV_FRAME_WIDTH 0 16384)
  _cctv_check_whole_number(CCTV_FRAME_HEIGHT 0 16384)
  if(("${CCTV_FRAME_WIDTH}" EQUAL 0) AND NOT ("${CCTV_FRAME_HEIGHT}" EQUAL 0) OR
     NOT ("${CCTV_FRAME_WIDTH}" EQUAL 0) AND ("${CCTV_FRAME_HEIGHT}" EQUAL 0))
    message(FATAL_ERROR "CCTV_FRAME_WIDTH and CCTV_FRAME_HEIGHT go together: "
                        "both 0 (the camera's default), or both a size")
  endif()

  # The day directory is the base directory plus the date: one slash between.
  set(base "${CCTV_BASE_DIR}")
  if(NOT base MATCHES "/$")
    string(APPEND base "/")
  endif()
  _cctv_c_string(CONFIG_BASE_DIR "${base}")
  _cctv_c_string(CONFIG_CAMERA "${CCTV_CAMERA}")
  _cctv_c_string(CONFIG_SENDER "${CCTV_SENDER}")
  _cctv_c_string(CONFIG_RECIPIENT "${CCTV_RECIPIENT}")
  _cctv_c_string(CONFIG_HELO_DOMAIN "${CCTV_HELO_DOMAIN}")
  set(CONFIG_THRESHOLD "${CCTV_THRESHOLD}")
  set(CONFIG_SMTP_PORT "${CCTV_SMTP_PORT}")
  set(CONFIG_SMTP_TIMEOUT "${CCTV_SMTP_TIMEOUT}")
  set(CONFIG_MAIL_GAP "${CCTV_MAIL_GAP}")
  set(CONFIG_MIN_FREE_MB "${CCTV_MIN_FREE_MB}")
  set(CONFIG_KEEP_DAYS "${CCTV_KEEP_DAYS}")
  set(CONFIG_CAMERA_GRACE "${CCTV_CAMERA_GRACE}")
  set(CONFIG_REPORT_AT -1)
  if(NOT "${CCTV_REPORT_AT}" STREQUAL "")
    string(SUBSTRING "${CCTV_REPORT_AT}" 0 2 hour)
    string(SUBSTRING "${CCTV_REPORT_AT}" 3 2 minute)
    math(EXPR CONFIG_REPORT_AT "1${hour} % 100 * 60 + 1${minute} % 100")
  endif()
  set(CONFIG_FRAME_WIDTH "${CCTV_FRAME_WIDTH}")
  set(CONFIG_FRAME_HEIGHT "${CCTV_FRAME_HEIGHT}")
  set(CONFIG_MOTION_SHARE "${CCTV_MOTION_SHARE}")
  _cctv_c_string(CONFIG_SETTINGS_FILE "${CMAKE_INSTALL_FULL_DOCDIR}/settings.cmake")
  configure_file(${PROJECT_SOURCE_DIR}/src/config.h.in ${dir}/config.h @ONLY)
  _cctv_write_mask(${dir}/mask.h)
endfunction()

# Writes FILE: the settings of this build (cctv_setting_names) as a script
# for cmake -C, each forced, so that the settings given on the command line
# after it change only those. A mask image is named as MASK_COPY, which the
# caller installs beside FILE (empty without a mask).
function(cctv_write_settings file mask_copy)
  set(text "# The settings cctv ${PROJECT_VERSION} was built with, for cmake -C. In a checkout\n")
  string(APPEND text "# of the same version, the same package with one setting changed is:\n")
  string(APPEND text "#   scripts/package -C ${CMAKE_INSTALL_FULL_DOCDIR}/settings.cmake "
                     "-DCCTV_THRESHOLD=7\n")
  set(copy "")
  foreach(name ${cctv_setting_names})
    set(value "${${name}}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    if(name STREQUAL "CCTV_MASK" AND NOT "${CCTV_MASK}" STREQUAL "")
      get_filename_component(extension "${CCTV_MASK}" LAST_EXT)
      set(copy "mask${extension}")
      set(value "\${CMAKE_CURRENT_LIST_DIR}/${copy}")
    endif()
    string(APPEND text "set(${name} \"${value}\" CACHE STRING \"\" FORCE)\n")
  endforeach()
  file(WRITE ${file}.new "${text}")
  configure_file(${file}.new ${file} COPYONLY)
  file(REMOVE ${file}.new)
  set(${mask_copy} "${copy}" PARENT_SCOPE)
endfunction()

# Sets OUT to the settings of this build as lines of a manual page: each
# name, then its value as text (empty: "(empty)"); the mask as the copy
# MASK_COPY beside the settings file.
function(cctv_man_settings out mask_copy)
  set(text "")
  foreach(name ${cctv_setting_names})
    set(value "${${name}}")
    if(name STREQUAL "CCTV_MASK" AND NOT "${mask_copy}" STREQUAL "")
      set(value "built in; the image: ${CMAKE_INSTALL_FULL_DOCDIR}/${mask_copy}")
    endif()
    string(REPLACE "\\" "\\e" value "${value}")
    string(REPLACE "-" "\\-" value "${value}")
    if("${value}" STREQUAL "")
      set(value "(empty)")
    endif()
    string(APPEND text ".TP\n.B ${name}\n\\&${value}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
