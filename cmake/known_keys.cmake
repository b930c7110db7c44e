# Turns the table of known public keys (data/known-keys.tsv) into the C++
# source that is built into both programs:
#   cmake -DTABLE=known-keys.tsv -DOUT=known_keys_table.inc -P known_keys.cmake
# Lines starting with "#" and the column header are skipped. Every other line
# must be KEY<tab>KIND<tab>EDITIONS, with KIND kms or default and EDITIONS in
# printable ASCII; anything else stops the build with the line's number.
#
# The table is packed to keep the Windows program small: each key's 25
# symbols as 5-bit numbers (the index in BCDFGHJKMPQRTVWXY2346789, 24 for N),
# first symbol in the low bits, in 16 bytes; and the editions with the words
# below replaced by one byte each, 0x80 for the first.
set(words "Windows 11 " "Windows 10 " "Windows Server " "Windows " "Enterprise" "Education" "Professional"
          "Workstations" "Datacenter" "Standard" " for " "Server " " / " "Pro " " N" "LTSC " "Essentials" "Home"
          "version" "Hyper-V" "without" "Itanium-")
set(alphabet "BCDFGHJKMPQRTVWXY2346789N")

file(READ ${TABLE} content)
string(REPLACE "\r" "" content "${content}")
# Comment lines may say anything; they go before the text is split into a
# list of lines.
string(REGEX REPLACE "\n#[^\n]*" "" content "\n${content}")
if(content MATCHES "[;\"\\\\]")
  message(FATAL_ERROR "${TABLE}: the rows must not hold ; \" or \\")
endif()
string(REPLACE "\n" ";" lines "${content}")

# "\ooo" for the number `byte`.
function(octal byte out)
  math(EXPR high "${byte} >> 6")
  math(EXPR middle "(${byte} >> 3) & 7")
  math(EXPR low "${byte} & 7")
  set(${out} "\\${high}${middle}${low}" PARENT_SCOPE)
endfunction()

set(records "")
set(count 0)
set(number 0)
set(symbol "[BCDFGHJKMNPQRTVWXY2346789]")
set(group "${symbol}${symbol}${symbol}${symbol}${symbol}")
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line STREQUAL "" OR line STREQUAL "key\tkind\teditions")
    continue()
  endif()
  if(NOT line MATCHES "^(${group}-${group}-${group}-${group}-${group})\t(kms|default)\t([ -~]+)$")
    message(FATAL_ERROR "${TABLE}:${number}: not KEY<tab>kms|default<tab>EDITIONS: ${line}")
  endif()
  set(key ${CMAKE_MATCH_1})
  set(kind ${CMAKE_MATCH_2})
  set(editions ${CMAKE_MATCH_3})
  string(LENGTH "${editions}" length)
  if(length GREATER 127)
    message(FATAL_ERROR "${TABLE}:${number}: the editions are longer than 127 characters")
  endif()

  string(REPLACE "-" "" symbols "${key}")
  set(record "")
  set(bits 0)
  set(held 0)
  foreach(i RANGE 24)
    string(SUBSTRING "${symbols}" ${i} 1 c)
    string(FIND "${alphabet}" "${c}" digit)
    math(EXPR bits "${bits} | (${digit} << ${held})")
    math(EXPR held "${held} + 5")
    while(held GREATER_EQUAL 8)
      math(EXPR byte "${bits} & 255")
      octal(${byte} escaped)
      string(APPEND record "${escaped}")
      math(EXPR bits "${bits} >> 8")
      math(EXPR held "${held} - 8")
    endwhile()
  endforeach()
  octal(${bits} escaped)
  string(APPEND record "${escaped}")

  set(code 128)
  foreach(word IN LISTS words)
    octal(${code} escaped)
    string(REPLACE "${word}" "${escaped}" editions "${editions}")
    math(EXPR code "${code} + 1")
  endforeach()
  if(kind STREQUAL "kms")
    string(APPEND record "k")
  else()
    string(APPEND record "d")
  endif()
  string(APPEND records "    \"${record}${editions}\\0\"  // ${key}\n")
  math(EXPR count "${count} + 1")
endforeach()

set(dictionary "")
foreach(word IN LISTS words)
  string(APPEND dictionary "    \"${word}\\0\"\n")
endforeach()

file(WRITE ${OUT}.new
  "// Made from ${TABLE} by cmake/known_keys.cmake; edit the table, not this.\n"
  "// ${count} records, each the key's symbols packed in 16 bytes, k (kms) or d\n"
  "// (default), the packed editions and a zero.\n"
  "constexpr int KNOWN_KEY_COUNT = ${count};\n"
  "constexpr char KNOWN_KEY_RECORDS[] =\n${records}    \"\";\n\n"
  "// The words that bytes 0x80 and on stand for in the editions, in order.\n"
  "constexpr char KNOWN_KEY_WORDS[] =\n${dictionary}    \"\";\n")
# Rewritten only when it changes, so that an unchanged table rebuilds nothing.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
