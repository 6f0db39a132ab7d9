#include "platform/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Named functions with external linkage, kept out of line, so that their
// frames are real and their names are in the symbol table.
namespace stack_test_subjects {

[[gnu::noinline]] void ThrowFromKnownPlace() { throw std::runtime_error("thrown on purpose"); }

[[gnu::noinline]] void CallThrower() {
  ThrowFromKnownPlace();
  throw std::logic_error("not reached");
}

[[gnu::noinline]] int ReadPastEnd(const std::vector<int>& values) {
  return values.at(values.size());
}

[[gnu::noinline]] void CaptureHere(platform::StackAddresses& out, int skip) {
  out = platform::CaptureStack(skip, 16);
}

[[gnu::noinline]] void CaptureFromCaller(platform::StackAddresses& out, int skip) {
  CaptureHere(out, skip);
  out.shrink_to_fit();
}

// Inline and template code sits in sections of its own, among the inline
// functions this file shares with the rest of the program, whose address
// ranges several units claim (the fix in platform/stack.cmake keeps file and
// line for the code around them).
struct InlineCapturer {
  [[gnu::noinline]] static void Capture(platform::StackAddresses& out) {
    out = platform::CaptureStack(0, 16);
  }
};

template <int N>
[[gnu::noinline]] void CaptureInTemplate(platform::StackAddresses& out) {
  InlineCapturer::Capture(out);
  out.reserve(out.size() + N);
}

}  // namespace stack_test_subjects

namespace {

std::vector<platform::Frame> Resolve(const platform::StackAddresses& stack) {
  std::vector<platform::Frame> frames;
  for (std::uintptr_t address : stack) frames.push_back(platform::ResolveFrame(address));
  return frames;
}

// Printed with a failure: the trace as resolved.
std::string Describe(const std::vector<platform::Frame>& frames) {
  std::string text;
  for (const platform::Frame& f : frames) {
    char line[1024];
    std::snprintf(line, sizeof line, "  %s at %s:%d [%s +0x%llx]\n",
                  f.function.empty() ? "??" : f.function.c_str(), f.file.c_str(), f.line,
                  f.module.c_str(), static_cast<unsigned long long>(f.offset));
    text += line;
  }
  return text;
}

bool Names(const platform::Frame& frame, const std::string& function) {
  return frame.function.find(function) != std::string::npos;
}

// The frame names `function` and, with the debug information every build
// has, this file and a line.
void ExpectFrameInThisFile(const platform::Frame& frame, const std::string& function) {
  EXPECT_TRUE(Names(frame, function)) << frame.function;
  EXPECT_NE(frame.file.find("stack_test.cpp"), std::string::npos) << frame.file;
  EXPECT_GT(frame.line, 0);
  EXPECT_FALSE(frame.module.empty());
  EXPECT_NE(frame.offset, 0u);
}

TEST(StackTest, ThrownStackStartsAtTheThrower) {
  platform::StackAddresses stack;
  try {
    stack_test_subjects::CallThrower();
  } catch (const std::runtime_error&) {
    stack = platform::ThrownStack();
  }
  ASSERT_GE(stack.size(), 3u);
  const std::vector<platform::Frame> frames = Resolve(stack);
  SCOPED_TRACE(Describe(frames));
  ExpectFrameInThisFile(frames[0], "stack_test_subjects::ThrowFromKnownPlace");
  ExpectFrameInThisFile(frames[1], "stack_test_subjects::CallThrower");
  EXPECT_TRUE(std::any_of(frames.begin() + 2, frames.end(), [](const platform::Frame& f) {
    return Names(f, "ThrownStackStartsAtTheThrower");
  }));
}

TEST(StackTest, ThrowFromInsideTheStandardLibrary) {
  platform::StackAddresses stack;
  try {
    stack_test_subjects::ReadPastEnd(std::vector<int>(3));
  } catch (const std::out_of_range&) {
    stack = platform::ThrownStack();
  }
  ASSERT_GE(stack.size(), 2u);
  const std::vector<platform::Frame> frames = Resolve(stack);
  SCOPED_TRACE(Describe(frames));
  // The first frames lie inside the C++ runtime; the caller follows them.
  const auto caller = std::find_if(frames.begin(), frames.end(), [](const platform::Frame& f) {
    return Names(f, "stack_test_subjects::ReadPastEnd");
  });
  ASSERT_NE(caller, frames.end());
  EXPECT_LE(caller - frames.begin(), 3);
  ExpectFrameInThisFile(*caller, "ReadPastEnd");
}

TEST(StackTest, ThrownStackNeverBelongsToAnotherException) {
  // Nothing is being handled.
  try {
    stack_test_subjects::ThrowFromKnownPlace();
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(platform::ThrownStack().empty());

  // An exception raised without __cxa_throw while the record of an earlier
  // one is still there.
  const std::exception_ptr stored = std::make_exception_ptr(std::runtime_error("stored"));
  try {
    stack_test_subjects::ThrowFromKnownPlace();
  } catch (const std::exception&) {
    ASSERT_FALSE(platform::ThrownStack().empty());
  }
  try {
    std::rethrow_exception(stored);
  } catch (const std::exception&) {
    EXPECT_TRUE(platform::ThrownStack().empty());
  }

  // A newer throw, caught inside the handler of the first.
  try {
    stack_test_subjects::ThrowFromKnownPlace();
  } catch (const std::exception&) {
    try {
      throw std::logic_error("inner");
    } catch (const std::logic_error&) {
      EXPECT_FALSE(platform::ThrownStack().empty());
    }
    EXPECT_TRUE(platform::ThrownStack().empty());
  }
}

TEST(StackTest, RethrowKeepsTheThrowersStack) {
  platform::StackAddresses stack;
  try {
    try {
      stack_test_subjects::ThrowFromKnownPlace();
    } catch (...) {
      throw;
    }
  } catch (const std::runtime_error&) {
    stack = platform::ThrownStack();
  }
  ASSERT_FALSE(stack.empty());
  EXPECT_TRUE(Names(platform::ResolveFrame(stack[0]), "ThrowFromKnownPlace"));
}

TEST(StackTest, ThrownStackIsPerThread) {
  platform::StackAddresses stack;
  bool other_recorded = false;
  try {
    stack_test_subjects::CallThrower();
  } catch (const std::runtime_error&) {
    // Another thread throws and reads its own record in between.
    std::thread other([&] {
      try {
        throw std::logic_error("other thread");
      } catch (const std::logic_error&) {
        other_recorded = !platform::ThrownStack().empty();
      }
    });
    other.join();
    stack = platform::ThrownStack();
  }
  EXPECT_TRUE(other_recorded);
  ASSERT_GE(stack.size(), 2u);
  EXPECT_TRUE(Names(platform::ResolveFrame(stack[0]), "stack_test_subjects::ThrowFromKnownPlace"));
}

TEST(StackTest, CaptureStackStartsAtItsCaller) {
  platform::StackAddresses stack;
  stack_test_subjects::CaptureFromCaller(stack, 0);
  ASSERT_GE(stack.size(), 3u);
  const std::vector<platform::Frame> frames = Resolve(stack);
  SCOPED_TRACE(Describe(frames));
  ExpectFrameInThisFile(frames[0], "stack_test_subjects::CaptureHere");
  ExpectFrameInThisFile(frames[1], "stack_test_subjects::CaptureFromCaller");

  platform::StackAddresses skipped;
  stack_test_subjects::CaptureFromCaller(skipped, 1);
  ASSERT_FALSE(skipped.empty());
  EXPECT_TRUE(Names(platform::ResolveFrame(skipped[0]), "stack_test_subjects::CaptureFromCaller"));
}

TEST(StackTest, InlineAndTemplateFramesKeepFileAndLine) {
  platform::StackAddresses stack;
  stack_test_subjects::CaptureInTemplate<3>(stack);
  ASSERT_GE(stack.size(), 2u);
  const std::vector<platform::Frame> frames = Resolve(stack);
  SCOPED_TRACE(Describe(frames));
  ExpectFrameInThisFile(frames[0], "stack_test_subjects::InlineCapturer::Capture");
  ExpectFrameInThisFile(frames[1], "stack_test_subjects::CaptureInTemplate<3>");
}

TEST(StackTest, CaptureStackHonoursMax) {
  EXPECT_TRUE(platform::CaptureStack(0, 0).empty());
  const platform::StackAddresses one = platform::CaptureStack(0, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(Names(platform::ResolveFrame(one[0]), "CaptureStackHonoursMax"));
  EXPECT_TRUE(platform::CaptureStack(100000, 4).empty());
}

TEST(StackTest, UnknownAddressResolvesToNothing) {
  const platform::Frame frame = platform::ResolveFrame(0x1);
  EXPECT_TRUE(frame.function.empty());
  EXPECT_TRUE(frame.file.empty());
  EXPECT_EQ(frame.line, 0);
  EXPECT_TRUE(frame.module.empty());
  EXPECT_EQ(frame.offset, 0x1u);
}

}  // namespace
