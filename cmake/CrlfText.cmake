# Writes the text IN to OUT with CRLF line ends, as Windows editors expect.
#
#   cmake -DIN=FILE -DOUT=FILE -P CrlfText.cmake
#
# A script rather than a sed in the rule: the carriage return then stands
# in no generated build file, which Ninja's lexer refuses.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
