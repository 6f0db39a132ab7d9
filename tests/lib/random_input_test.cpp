// Inputs from outside (configuration, health and ledger files, log formats
// with error codes in them) must never crash the readers: a fixed-seed
// stream of mutated and random inputs runs through each of them (under the
// sanitizers in the test command).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/fmt/fmt.h"
#include "lib/json/json.h"
#include "lib/timeutil/timeutil.h"

namespace random_input_test {

struct Sample {
  std::string Name;
  int Count = 0;
  std::vector<int> Items;
  lib::timeutil::Time When;
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Name", "name", &Sample::Name), Field("Count", "count", &Sample::Count),
                           Field("Items", "items", &Sample::Items), Field("When", "when", &Sample::When));
  }
};

// Seeds that look like what the readers see, then bytes flipped, cut and
// spliced at random.
std::vector<std::string> Inputs(std::size_t n, const std::vector<std::string>& seeds) {
  std::mt19937 rng(20261221);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng() % 256); break;
        case 1: s.erase(at, 1 + rng() % 4); break;
        case 2: s.insert(at, seeds[rng() % seeds.size()].substr(0, rng() % 8)); break;
        default: s.resize(at); break;
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(RandomInput, JsonReaderNeverCrashes) {
  const std::vector<std::string> seeds = {
      R"({"name": "a<b", "count": 3, "items": [1, 2, 3], "when": "2025-06-18T17:54:36.25Z"})",
      R"({"NAME": null, "count": 1e3, "items": {}, "when": "0001-01-01T00:00:00Z"} trailing)",
      "\xEF\xBB\xBF{}", "[[[[[[[[[[]]]]]]]]]]", R"({"name": "\ud800\u0041\n"})", "   ", "}",
  };
  const lib::json::deserializerJSONImpl reader;
  for (const std::string& input : Inputs(20000, seeds)) {
    Sample target;
    // Only that it returns at all is looked at here.
    base::Ignore(reader.ReadString(&target, input));
  }
}

TEST(RandomInput, TimeParserNeverCrashes) {
  const std::vector<std::string> seeds = {"2025-06-18T17:54:36.250Z", "0001-01-01T00:00:00Z",
                                          "9999-12-31T23:59:59.999999999+23:59", "2024-02-29T12:00:00-01:00"};
  for (const std::string& input : Inputs(20000, seeds)) {
    const auto [t, error] = lib::timeutil::ParseRFC3339(input);
    // What parses prints and parses back to the same instant (an offset can
    // carry 9999-12-31 into a year that RFC 3339 cannot write).
    if (!error && t.ToCivil().year <= 9999) {
      const auto [again, again_error] = lib::timeutil::ParseRFC3339(t.RFC3339());
      ASSERT_FALSE(again_error) << t.RFC3339();
      EXPECT_EQ(again, t) << input;
    }
  }
}

TEST(RandomInput, FormatsWithAnyTextNeverCrash) {
  const std::vector<std::string> seeds = {"%s-Recovered:%v Stack Trace :: %s", "Status :  %d, %s", "%+v %% %-10.3f",
                                          "%!d(MISSING) %[1]d %*d %.*s", "Err%", "% d%#x%05s"};
  for (const std::string& format : Inputs(20000, seeds)) {
    (void)lib::fmt::Sprintf(format, "text", 42, -1.5, std::vector<int>{1, 2});
    (void)lib::fmt::Sprintf(format);
  }
}

}  // namespace random_input_test
