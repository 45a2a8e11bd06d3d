# Writes the licence as RTF, the form Windows Installer shows and WordPad opens, from the
# one licence text of the project: cmake -DLICENSE=... -DOUTPUT=... -P license-rtf.cmake.
# A paragraph is a run of non-blank lines; its lines are joined, so that the text wraps at
# the window's width.
file(READ "${LICENSE}" text)
string(REPLACE "\r" "" text "${text}")
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "{" "\\{" text "${text}")
string(REPLACE "}" "\\}" text "${text}")
string(STRIP "${text}" text)
string(REGEX REPLACE "\n\n+" "@PARAGRAPH@" text "${text}")
string(REPLACE "\n" " " text "${text}")
string(REPLACE "@PARAGRAPH@" "\\par\\par\n" text "${text}")
file(WRITE "${OUTPUT}" "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\f0\\fs18\n${text}\\par\n}\n")
