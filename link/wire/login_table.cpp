#include "link/wire/login_table.h"

#include <fstream>
#include <system_error>

#include "platform/process.h"

namespace ilink {

namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

std::optional<login::LoginTable> LoadLoginTableFrom(const std::filesystem::path& file, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    SetError(error, "login table " + file.string() + " is missing");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    SetError(error, "login table " + file.string() + " cannot be opened");
    return std::nullopt;
  }
  login::LoginTable table{};
  // One byte more than the table, so that a longer file is noticed without its size.
  char bytes[sizeof(table) + 1] = {};
  in.read(bytes, sizeof(bytes));
  const std::streamsize got = in.gcount();
  if (in.bad()) {
    SetError(error, "login table " + file.string() + " cannot be read");
    return std::nullopt;
  }
  if (got != static_cast<std::streamsize>(sizeof(table))) {
    SetError(error, "login table " + file.string() + " is not " + std::to_string(sizeof(table)) +
                        " bytes long" +
                        (got > static_cast<std::streamsize>(sizeof(table)) ? " (longer)" : " (shorter)"));
    return std::nullopt;
  }
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(bytes[i]);
  return table;
}

std::optional<login::LoginTable> LoadLoginTable(std::string* error) {
  const std::optional<std::filesystem::path> executable = platform::ExecutablePath();
  if (!executable) {
    SetError(error, std::string("login table not found: the program's own location is unknown"));
    return std::nullopt;
  }
  const std::filesystem::path folder = executable->parent_path();
  const std::filesystem::path candidates[] = {
      folder / kLoginTableFileName,
      folder / ".." / "share" / "tressel" / kLoginTableFileName,
  };
  std::error_code ec;
  for (const std::filesystem::path& candidate : candidates) {
    // The first place that has the file decides: a wrong file there is an error, not a
    // reason to look further, so that a damaged installation is noticed.
    if (std::filesystem::exists(candidate, ec)) return LoadLoginTableFrom(candidate, error);
  }
  SetError(error, "login table " + std::string(kLoginTableFileName) + " not found beside " +
                      executable->string() + " nor in " +
                      (folder / ".." / "share" / "tressel").lexically_normal().string());
  return std::nullopt;
}

}  // namespace ilink
