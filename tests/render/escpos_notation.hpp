#pragma once
// A small readable notation for expected ESC/POS streams, and a disassembler that writes
// any stream back in it, so a failing comparison shows both side by side.
//
//   INIT ALIGN_CENTRE "Text" LF*2   commands by name, quoted text (\n \" \\ \xHH), repeats
//   "-"*44  <1D 56 00>  RASTER(64,24)  raw hex bytes; RASTER(x,y) is the GS v 0 header
//   # comment to the end of the line
#include <string>
#include <string_view>

namespace kp::test {

// Throws std::runtime_error on a malformed notation.
std::string escpos_from_notation(std::string_view notation);

// One command, text run or raster row per line.
std::string disassemble_escpos(std::string_view bytes);

// Both disassemblies side by side, differing lines marked; empty when the streams are equal.
std::string escpos_difference(std::string_view expected, std::string_view actual);

}  // namespace kp::test
