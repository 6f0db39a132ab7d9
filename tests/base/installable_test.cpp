/*
 * Checks a facility that hands out a system instance until another is installed, and scoped
 * overrides that put back what they replaced. The tests share one global facility and one global
 * function variable. Each test therefore ends with both as it found them, or the next would start
 * from a wrong value.
 */
#include "base/installable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace installable_test {

struct Greeter {
  virtual ~Greeter() = default;
  virtual std::string Hello() = 0;
};

struct Named final : Greeter {
  explicit Named(std::string text) : name(std::move(text)) {}
  std::string Hello() override { return name; }
  std::string name;
};

Greeter& SystemGreeter() {
  static Named system("system");
  return system;
}

// The function itself is passed, not called, so constinit holds and the system greeter is built at
// first use.
constinit base::Installable<Greeter> GreeterFacility{SystemGreeter};

TEST(Installable, NestedOverridesUnwindToWhatEachReplaced) {
  EXPECT_EQ(GreeterFacility.Get().Hello(), "system");
  Named outer("outer");
  Named inner("inner");
  {
    base::ScopedOverride a(GreeterFacility, outer);
    EXPECT_EQ(GreeterFacility.Get().Hello(), "outer");
    {
      base::ScopedOverride b(GreeterFacility, inner);
      EXPECT_EQ(GreeterFacility.Get().Hello(), "inner");
    }
    EXPECT_EQ(GreeterFacility.Get().Hello(), "outer");  // not the system's own
  }
  EXPECT_EQ(GreeterFacility.Get().Hello(), "system");
}

TEST(Installable, InstallHandsBackTheReplacedInstance) {
  Named one("one");
  EXPECT_EQ(GreeterFacility.Install(&one), nullptr);
  // Also needed because the facility would otherwise keep pointing at a local that dies with this
  // test.
  EXPECT_EQ(GreeterFacility.Install(nullptr), &one);
  EXPECT_EQ(GreeterFacility.Get().Hello(), "system");
}

std::function<int()> Answer = [] { return 1; };

TEST(ScopedOverride, AVariableGetsItsPreviousValueBackInOrder) {
  {
    base::ScopedOverride outer(Answer, [] { return 2; });
    {
      base::ScopedOverride inner(Answer, [] { return 3; });
      EXPECT_EQ(Answer(), 3);
    }
    EXPECT_EQ(Answer(), 2);
    {
      // Saves the current value without replacing it, so even the emptied function gives way to
      // the one returning 2.
      base::ScopedOverride kept(Answer);  // the scope changes it at will
      Answer = [] { return 4; };
      Answer = nullptr;
    }
    EXPECT_EQ(Answer(), 2);
  }
  EXPECT_EQ(Answer(), 1);
}

}  // namespace installable_test
