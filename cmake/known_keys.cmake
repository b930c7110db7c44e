# Turns the table of known public keys (data/known-keys.tsv) into the C++
# source that is built into both programs:
#   cmake -DTABLE=known-keys.tsv -DOUT=known_keys_table.inc -P known_keys.cmake
# Lines starting with "#" and the column header are skipped. Every other line
# must be KEY<tab>KIND<tab>EDITIONS, with KIND kms or default and EDITIONS in
# printable ASCII; anything else stops the build with the line's number.
#
# The table is packed to keep the Windows program small, in three steps:
# - each key's 25 symbols as the digits of one number in base 25 (the index
#   in BCDFGHJKMPQRTVWXY2346789, 24 for N), the first symbol the most
#   significant, in 15 bytes, the lowest first (25^25 is below 2^120);
# - the KMS keys' records first, so that a record's place tells its kind;
# - each record's editions, ended by a zero, with the words below replaced
#   by one byte each, 0x80 for the first. A word is itself packed with the
#   words after it, never with itself or one before it, so that unpacking
#   ends, and is ended by a zero too.
# The words are the pieces that recur across this table's editions, picked
# for it by the bytes each saves (its uses, less its own bytes), with a
# longer word before the words it holds, which is the order they are
# replaced in. Any table packs with any words, or none: a word no row holds
# costs only its own bytes, and the words only decide how small the table
# gets.
set(words "Windows Server 2012 MultiPoint" " Datacenter: Azure Edition" "Windows 11 Pro Education"
    ", versions 1809 to 20H2" " Home Country Specific" "Windows 7 Professional" "Windows Server 2008 R2"
    "Windows Vista Business" " Home Single Language" " Pro for Workstations" "Windows 11 Education"
    " N / Windows 10 Pro" "Windows Server 2008" "Windows Server 2012" "Windows Server 201"
    "Windows Server 202" " / Windows 10 Pro" " LTSC 2021, 2019" " without Hyper-V" " N / Windows 10"
    ", version 1709" "Windows 11 Pro" "Windows Server" " / Windows 10" " Enterprise G" " Enterprise N"
    " for Itanium-" "Windows Vista" " Education N" "ased Systems" " Datacenter" " Enterprise" " Essentials"
    "Windows 8.1" " Education" "Windows 10" "Windows 11" " LTSB 201" " LTSC 202" " Standard" ", version"
    "Windows 7" "Windows 8" "Windows " " Home" " for " " 180" " HPC" " LTS" " Pro" "tion" " 20" " R2" "ion"
    " E" " N" " S" "er" "nt" "ta")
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

# While packing, each word's code is a byte of its own (0x80 and on), which
# no row holds, so that a word never matches part of another's code; the
# bytes become "\ooo" only at the end.
list(LENGTH words word_count)
if(word_count GREATER 128)
  message(FATAL_ERROR "at most 128 words: bytes 0x80 to 0xFF")
endif()
set(codes "")
set(escapes "")
math(EXPR last_code "127 + ${word_count}")
foreach(code RANGE 128 ${last_code})
  string(ASCII ${code} byte)
  list(APPEND codes "${byte}")
  octal(${code} escaped)
  list(APPEND escapes "${escaped}")
endforeach()

# `text` with each word from the one at index `first` on replaced by its
# code, in the order of the list, as C text.
function(pack text first out)
  set(index 0)
  foreach(word IN LISTS words)
    if(index GREATER_EQUAL first)
      list(GET codes ${index} code)
      string(REPLACE "${word}" "${code}" text "${text}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(code escaped IN ZIP_LISTS codes escapes)
    string(REPLACE "${code}" "${escaped}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(records_kms "")
set(records_default "")
set(count_kms 0)
set(count_default 0)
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
  # The number, 15 bytes of it, lowest first: each symbol multiplies it by
  # 25 and adds its digit.
  set(number_bytes 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0)
  foreach(i RANGE 24)
    string(SUBSTRING "${symbols}" ${i} 1 c)
    string(FIND "${alphabet}" "${c}" carry)
    set(next "")
    foreach(byte IN LISTS number_bytes)
      math(EXPR value "${byte} * 25 + ${carry}")
      math(EXPR low "${value} & 255")
      math(EXPR carry "${value} >> 8")
      list(APPEND next ${low})
    endforeach()
    set(number_bytes ${next})
  endforeach()
  set(record "")
  foreach(byte IN LISTS number_bytes)
    octal(${byte} escaped)
    string(APPEND record "${escaped}")
  endforeach()

  pack("${editions}" 0 editions)
  string(APPEND records_${kind} "    \"${record}${editions}\\0\"  // ${key}\n")
  math(EXPR count_${kind} "${count_${kind}} + 1")
endforeach()
math(EXPR count "${count_kms} + ${count_default}")

set(dictionary "")
set(index 1)
foreach(word IN LISTS words)
  pack("${word}" ${index} packed)
  string(APPEND dictionary "    \"${packed}\\0\"  // ${word}\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUT}.new
  "// Made from ${TABLE} by cmake/known_keys.cmake; edit the table, not this.\n"
  "// ${count} records, each the key's symbols packed in 15 bytes and the packed\n"
  "// editions, ended by a zero: first the ${count_kms} KMS client setup keys,\n"
  "// then the default installation keys.\n"
  "constexpr int KNOWN_KEY_COUNT = ${count};\n"
  "constexpr int KNOWN_KMS_KEY_COUNT = ${count_kms};\n"
  "constexpr char KNOWN_KEY_RECORDS[] =\n${records_kms}${records_default}    \"\";\n\n"
  "// The words that bytes 0x80 and on stand for in the editions, in order,\n"
  "// each packed with the words after it and ended by a zero.\n"
  "constexpr char KNOWN_KEY_WORDS[] =\n${dictionary}    \"\";\n")
# Rewritten only when it changes, so that an unchanged table rebuilds nothing.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
