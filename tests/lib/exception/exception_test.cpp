/*
 * Checks the error that lib::exception::New builds: a code, an optional inner error and the stack
 * captured at the call. Small factory functions create the errors, and the tests print them
 * through Sprintf and search the text for the code, the frames and the inner error. Exact
 * comparison is kept for the forms without frames, because paths, line numbers and stack depth
 * vary between builds.
 */
#include "lib/exception/exception.h"

#include <gtest/gtest.h>

#include "platform/compiler.h"

namespace exception_test {

using lib::errors::Error;
using lib::fmt::Sprintf;

// Kept out of line so that the function has a stack frame of its own, whose name the tests look
// for.
PLATFORM_NOINLINE Error MakeX() { return lib::exception::New("X", Error{}); }
PLATFORM_NOINLINE Error MakeChain() { return lib::exception::New("B", lib::exception::New("A", Error{})); }

// Each printed frame contains one pair of tabs, so counting the pairs counts the frames. The
// search resumes behind the pair it found.
int CountFrames(const std::string& text) {
  int n = 0;
  for (std::size_t pos = text.find("\t\t"); pos != std::string::npos; pos = text.find("\t\t", pos + 2)) ++n;
  return n;
}

TEST(Exception, TextAndAccessors) {
  const Error x = MakeX();
  EXPECT_EQ(x.Message(), "X");
  const auto* e = lib::exception::As(x);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetErrorCode(), "X");
  EXPECT_EQ(e->Error(), "X");
  EXPECT_FALSE(e->GetInnerError());
  EXPECT_EQ(e->GetData(), nullptr);
  EXPECT_EQ(lib::exception::CodeOf(x), "X");
  // An error that is not an exception has the empty code rather than causing a failure.
  EXPECT_EQ(lib::exception::CodeOf(lib::errors::New("plain")), "");
}

TEST(Exception, PrintsItsThreeForms) {
  const Error x = MakeX();
  EXPECT_EQ(Sprintf("%s", x), "X\n");
  EXPECT_EQ(Sprintf("%d", x), "");
  EXPECT_EQ(Sprintf("%q", x), "");

  // %v: the code and the frame of the code that called New.
  const std::string v = Sprintf("%v", x);
  ASSERT_EQ(v.rfind("X\n\t\t", 0), 0u) << v;
  // Skips the two characters "X\n", leaving the frame lines.
  const std::string first_frame = v.substr(2);
  EXPECT_NE(first_frame.find("MakeX"), std::string::npos) << v;
  EXPECT_NE(first_frame.find("exception_test.cpp:"), std::string::npos) << v;
  EXPECT_EQ(CountFrames(v), 1);
  EXPECT_EQ(v.back(), '\n');

  // %+v: every frame, the first being the same.
  const std::string plus = Sprintf("%+v", x);
  EXPECT_EQ(plus.rfind(v, 0), 0u);
  EXPECT_GT(CountFrames(plus), 1);
  EXPECT_LE(CountFrames(plus), 32);
}

TEST(Exception, ChainsPrintAsSuccessiveBlocks) {
  const Error b = MakeChain();
  const std::string v = Sprintf("%v", b);
  // B, its frame, A, A's frame, then the line feed after the inner value.
  ASSERT_EQ(v.rfind("B\n\t\t", 0), 0u) << v;
  const std::size_t a = v.find("\nA\n\t\t");
  ASSERT_NE(a, std::string::npos) << v;
  EXPECT_EQ(CountFrames(v), 2);
  // One line feed ends A's frame line, the other closes the inner value.
  EXPECT_EQ(v.substr(v.size() - 2), "\n\n");
  EXPECT_NE(v.find("MakeChain", a), std::string::npos);

  const std::string plus = Sprintf("%+v", b);
  EXPECT_NE(plus.find("\nA\n\t\t"), std::string::npos);
  EXPECT_EQ(plus.substr(plus.size() - 2), "\n\n");
  EXPECT_EQ(Sprintf("%s", b), "B\n");
}

TEST(Exception, PlainInnerErrorPrintsItsMessage) {
  const Error e = lib::exception::New("JSONFileNotFound", lib::errors::New("open x: not found"));
  const std::string v = Sprintf("%v", e);
  EXPECT_EQ(v.substr(v.size() - std::string("open x: not found\n").size()), "open x: not found\n");
  EXPECT_EQ(CountFrames(v), 1);
}

}  // namespace exception_test
