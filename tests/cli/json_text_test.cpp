#include "cli/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "link/wire/dotted_address.h"

namespace {

constexpr auto Ip = ilink::Ipv4Address;

ilink::ListedInstrument Entry() {
  ilink::ListedInstrument entry;
  entry.name = "QX1";
  entry.hostName = "qx1-lab";
  entry.address = Ip(198, 51, 100, 2);
  entry.pairedHostName = "";
  entry.senderAddress = Ip(198, 51, 100, 3);
  entry.adapter.description = "eth0";
  entry.adapter.address = Ip(198, 51, 100, 1);
  entry.adapter.broadcastAddress = Ip(198, 51, 100, 255);
  return entry;
}

TEST(ListedInstrumentJson, ReadsBackFieldByField) {
  const std::string text = cli::JsonText(cli::ListedInstrumentJson(Entry()));
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.at("name"), "QX1");
  EXPECT_EQ(parsed.at("host_name"), "qx1-lab");
  EXPECT_EQ(parsed.at("address"), "198.51.100.2");
  EXPECT_TRUE(parsed.at("paired_host").is_null()) << "none, as in every other object";
  EXPECT_EQ(parsed.at("sender"), "198.51.100.3");
  EXPECT_EQ(parsed.at("adapter").at("description"), "eth0");
  EXPECT_EQ(parsed.at("adapter").at("address"), "198.51.100.1");
  EXPECT_EQ(parsed.size(), 6u);
}

TEST(ListedInstrumentJson, NamesFromTheNetworkNeverBreakTheText) {
  // Quotes, a backslash, control bytes and bytes that are not UTF-8, as a forged or broken
  // reply may carry them: still one parseable line, text kept where it is text.
  ilink::ListedInstrument entry = Entry();
  entry.name = "Q\"X\\1\x01\t";
  entry.hostName = "lab\xFF\xFE";
  entry.pairedHostName = "caf\xC3\xA9";  // valid UTF-8 stays as it is
  std::string text;
  ASSERT_NO_THROW(text = cli::JsonText(cli::ListedInstrumentJson(entry)));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(text)) << text;
  EXPECT_EQ(parsed.at("name"), "Q\"X\\1\x01\t");
  EXPECT_EQ(parsed.at("host_name"), "lab\xEF\xBF\xBD\xEF\xBF\xBD");  // two U+FFFD
  EXPECT_EQ(parsed.at("paired_host"), "caf\xC3\xA9");
}

}  // namespace
