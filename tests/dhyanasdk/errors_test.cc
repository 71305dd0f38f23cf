/*
 * Fixes how SDK result codes become errors. checkError gives nothing for 0 and an error for the
 * other codes tried here, and codes in the DHYANASDK_RESULT_CODES list must yield the matching
 * Err_ constant.
 */
#include "streamer/dhyana/dhyanasdk/errors.h"

#include <gtest/gtest.h>

namespace dhyanasdk {
namespace {

// Listed codes print as upper-case hex and keep their number. Unlisted ones print in decimal and
// carry none: 0xFFFFFFFF becomes 4294967295, not -1, because codes are held in 64 bits.
TEST(CheckError, Texts) {
  struct Case {
    int64_t code;
    const char* text;
    std::optional<int64_t> errorNumber;
  };
  const Case cases[] = {
      {0x80000207, "DHYANA SDK ERROR (80000207): TUCAMRET_ABORT", 0x80000207},
      {0x8000020A, "DHYANA SDK ERROR (8000020A): TUCAMRET_MISSFRAME", 0x8000020A},
      {0x2, "DHYANA SDK ERROR (2): TUCAMRET_RECEIVE_FINISH", 2},
      {0x3, "DHYANA SDK ERROR (3): TUCAMRET_EXTERNAL_TRIGGER", 3},
      {0x83001003, "DHYANA SDK ERROR (83001003): TUCAMRET_OPTICS_UNPLUGGED", 0x83001003},
      {4, "UNKNOWN ERROR (4)", std::nullopt},
      {0xFFFFFFFF, "UNKNOWN ERROR (4294967295)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto err = checkError(c.code);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.text);
    EXPECT_EQ(err->Code(), c.errorNumber);
  }
}

TEST(CheckError, ZeroIsNoError) { EXPECT_FALSE(checkError(0).has_value()); }

TEST(CheckError, ReturnsTheSharedConstant) {
  auto err = checkError(0x80000207);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(Err_TUCAMRET_ABORT));
  EXPECT_FALSE(err->Is(Err_TUCAMRET_TIMEOUT));
  // Wrapping adds context but must not hide which error it was.
  EXPECT_TRUE(base::Wrap("could not wait", *err).Is(Err_TUCAMRET_ABORT));
  EXPECT_EQ(Err_TUCAMRET_TIMEOUT.Code(), 0x80000208);
  EXPECT_EQ(Err_TUCAMRET_TIMEOUT.Message(), "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT");
}

TEST(CheckError, EveryTableEntryIsItsConstant) {
  int entries = 0;
#define CHECK_ENTRY(name, code)                                  \
  {                                                              \
    ++entries;                                                   \
    auto err = checkError(int64_t{code});                        \
    ASSERT_TRUE(err && err->Is(Err_##name)) << #name;            \
    EXPECT_EQ(err->Code(), int64_t{code}) << #name;              \
    EXPECT_TRUE(err->Message().ends_with("): " #name)) << #name; \
  }
  // Expands CHECK_ENTRY once per listed code. The count below has to change together with the
  // list, and it also catches a list that expands to nothing.
  DHYANASDK_RESULT_CODES(CHECK_ENTRY)
#undef CHECK_ENTRY
  EXPECT_EQ(entries, 62);
}

TEST(ErrClosed, TextAndNoCode) {
  EXPECT_EQ(ErrClosed.Message(), "Must call Open first");
  EXPECT_FALSE(ErrClosed.Code().has_value());
}

}  // namespace
}  // namespace dhyanasdk
