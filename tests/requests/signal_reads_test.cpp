// Codes 0x321 (the signal object as text) and 0x323 (its address).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "tests/requests/request_fixture.h"

namespace q816test {
namespace {

constexpr int kText = 0x321;
constexpr int kAddress = 0x323;
constexpr int kPointerSize = static_cast<int>(sizeof(Json::Value*));

// The reply after a round stamped 2024-03-07 09:04:05: the member name is
// twelve UTF-8 bytes, the whole text 34 with its line feed.
const std::string kMarch7Text = "{\"更新时间\":\"2024-3-7 9:4:5\"}\n";

class SignalReadTest : public RequestTest {
 protected:
  Json::Value* addressReply() {
    const Reply reply = call(kAddress, "", kPointerSize);
    EXPECT_EQ(0, reply.result);
    Json::Value* address = nullptr;
    std::memcpy(&address, reply.out.data(), sizeof address);
    return address;
  }
};

TEST_F(SignalReadTest, BeforeAnyRoundTheObjectIsNull) {
  const Reply reply = call(kText, "", 5);
  EXPECT_EQ(0, reply.result);
  EXPECT_EQ(5, reply.retLen);
  EXPECT_EQ("null\n", reply.text());
  EXPECT_TRUE(device_->signalJson_.isNull()) << "no update time before a round";

  const Reply small = call(kText, "", 4);
  EXPECT_EQ(-1, small.result);
  EXPECT_EQ(5, small.retLen);
  EXPECT_TRUE(small.untouched());
}

TEST_F(SignalReadTest, AfterARoundTheUpdateTimeIsServedOnOneLine) {
  completeRound();
  const Reply reply = call(kText, "", 256);
  EXPECT_EQ(0, reply.result);
  EXPECT_EQ(34, reply.retLen);
  EXPECT_EQ(kMarch7Text, reply.text());
  EXPECT_EQ(kUntouched, reply.out[34]) << "no terminating zero byte";
}

TEST_F(SignalReadTest, BufferOfExactlyTheTextLengthIsEnough) {
  completeRound();
  const Reply exact = call(kText, "", 34);
  EXPECT_EQ(0, exact.result);
  EXPECT_EQ(34, exact.retLen);
  EXPECT_EQ(kMarch7Text, exact.text());

  const Reply shortByOne = call(kText, "", 33);
  EXPECT_EQ(-1, shortByOne.result);
  EXPECT_EQ(34, shortByOne.retLen) << "the size needed";
  EXPECT_TRUE(shortByOne.untouched());
}

TEST_F(SignalReadTest, UpdateTimeIsBuiltOncePerRound) {
  completeRound();
  ASSERT_EQ(kMarch7Text, call(kText, "", 256).text());

  // Within the round neither an overwritten member nor a changed record
  // stamp brings the round's text back.
  (*addressReply())["更新时间"] = "set by the host";
  device_->data_.updateTime.minute = 59;
  EXPECT_EQ("{\"更新时间\":\"set by the host\"}\n", call(kText, "", 256).text());
  EXPECT_EQ("{\"更新时间\":\"set by the host\"}\n", call(kText, "", 256).text());

  clock_.set(kMarch7 + 61);
  completeRound();
  EXPECT_EQ("{\"更新时间\":\"2024-3-7 9:5:6\"}\n", call(kText, "", 256).text());
}

TEST_F(SignalReadTest, ValuesFromOutsideAreServedWithTheUpdateTime) {
  Json::Value& signals = *addressReply();
  signals["a"] = 1.5;
  signals["z"] = "off";
  clock_.set(1704067199);  // 2023-12-31 23:59:59
  completeRound();
  EXPECT_EQ("{\"a\":1.5,\"z\":\"off\",\"更新时间\":\"2023-12-31 23:59:59\"}\n",
            call(kText, "", 256).text());
}

// One line without blanks and a line feed, whatever the object holds; text
// outside ASCII stays UTF-8.
TEST_F(SignalReadTest, TextIsCompactOnOneLine) {
  const struct {
    const char* signals;
    const char* text;
  } cases[] = {
      {R"({"a":[1, 2, {"b":[]}, [[]], {}]})", "{\"a\":[1,2,{\"b\":[]},[[]],{}]}\n"},
      {R"({"v":0.1, "n":null, "t":true, "i":-7, "s":"x\u0001\"\\/\t"})",
       "{\"i\":-7,\"n\":null,\"s\":\"x\\u0001\\\"\\\\/\\t\",\"t\":true,"
       "\"v\":0.10000000000000001}\n"},
      {R"({"温度":"高", "门禁":[1]})", "{\"温度\":\"高\",\"门禁\":[1]}\n"},
      {R"({"long":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",1,2,3]})",
       "{\"long\":[\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\","
       "1,2,3]}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Json::Reader().parse(c.signals, device_->signalJson_)) << c.signals;
    EXPECT_EQ(c.text, call(kText, "", 256).text()) << c.signals;
  }
}

TEST_F(SignalReadTest, AddressOfTheSignalObjectInAPointerSizedBuffer) {
  completeRound();
  Json::Value* address = addressReply();
  EXPECT_EQ(&device_->signalJson_, address);
  // The address read stamps the object as the text read does.
  EXPECT_EQ("2024-3-7 9:4:5", (*address)["更新时间"].asString());

  const Reply exact = call(kAddress, "", kPointerSize);
  EXPECT_EQ(kPointerSize, exact.retLen);
  const Reply small = call(kAddress, "", kPointerSize - 1);
  EXPECT_EQ(-1, small.result);
  EXPECT_EQ(kPointerSize, small.retLen);
  EXPECT_TRUE(small.untouched());
}

// A missing or negative buffer is a buffer too small: nothing written,
// retLen the size needed.
TEST_F(SignalReadTest, NullOrNegativeBufferIsTooSmall) {
  const struct {
    int code;
    bool nullOut;
    int outLen;
    int needed;
  } cases[] = {
      {kText, true, 64, 5},
      {kText, false, -1, 5},
      {kText, false, INT32_MIN, 5},
      {kAddress, true, 64, kPointerSize},
      {kAddress, false, -kPointerSize, kPointerSize},
  };
  for (const auto& c : cases) {
    int retLen = kRetLenUntouched;
    unsigned char buffer[16];
    std::memset(buffer, kUntouched, sizeof buffer);
    const int result = device_->DeviceIoControl(c.code, nullptr, 0, c.nullOut ? nullptr : buffer,
                                                c.outLen, retLen);
    EXPECT_EQ(-1, result) << "code " << c.code << " outLen " << c.outLen;
    EXPECT_EQ(c.needed, retLen) << "code " << c.code << " outLen " << c.outLen;
    for (unsigned char byte : buffer) {
      ASSERT_EQ(kUntouched, byte) << "code " << c.code << " outLen " << c.outLen;
    }
  }
}

TEST_F(SignalReadTest, ReadsNeverReachTheHost) {
  completeRound();
  host_->clear();
  call(kText, "", 256);
  call(kAddress, "", kPointerSize);
  EXPECT_TRUE(host_->calls().empty());
}

}  // namespace
}  // namespace q816test

namespace q816test {
namespace {

// The holder of the address may put an array in place of the object. The
// read fails with the JSON library's error, and the round's time is still
// written by the first read that finds an object again.
TEST_F(SignalReadTest, UpdateTimeSurvivesAReplacedObject) {
  completeRound();
  Json::Value* signals = addressReply();
  ASSERT_NE(nullptr, signals);
  *signals = Json::Value(Json::arrayValue);
  clock_.advance(60);
  completeRound();
  EXPECT_THROW(call(kText, "", 256), std::exception);

  *signals = Json::Value(Json::objectValue);
  const Reply reply = call(kText, "", 256);
  EXPECT_EQ(0, reply.result);
  EXPECT_EQ("{\"更新时间\":\"2024-3-7 9:5:5\"}\n", reply.text());
}

}  // namespace
}  // namespace q816test
