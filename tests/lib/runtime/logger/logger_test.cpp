/*
 * Drives the logger through its public calls and compares what it writes with expected text. Most
 * tests take a logger from MakeLogger, which swaps in an in-memory writer, then log and read the
 * captured lines back. Where the time field matters, a fake clock is installed before the first
 * line is logged. The remaining tests look at how loggers are created, found by name and given
 * defaults, and at how levels and destinations are read from JSON tokens. The last two log from
 * many threads and join them before reading any capture, comparing sorted lines because the order
 * between threads is not fixed.
 */
#include "lib/runtime/logger/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <vector>

#include "base/installable.h"
#include "lib/exception/exception.h"
#include "lib/exec/with/with.h"
#include "lib/fmt/secret.h"
#include "lib/runtime/util/util.h"
#include "lib/timeutil/timeutil.h"
#include "platform/compiler.h"
#include "platform/host.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"

namespace logger_test {

namespace logger = lib::runtime::logger;
using lib::timeutil::Civil;
using lib::timeutil::Time;

// Nanoseconds since 1970 for a civil time, the unit FakeClock takes. The seventh number of a Civil
// is nanoseconds, so 123456000 there is .123456 of a second.
std::int64_t UnixNanos(const Civil& c) { return Time::FromCivil(c).UnixNanos(); }

// The host field the byte-exact test expects; a dash stands in when the platform gives no name.
std::string Host() { return platform::HostName().value_or("-"); }

// Each test makes its loggers in a registry of its own: a repeated run
// starts from fresh loggers too.
class Logger : public testing::Test {
  // googletest builds a new fixture object for each test, so this registry opens before the test
  // body and closes after it.
  logger::ScopedRegistry registry_;
};

// A logger with a unique name writing into a capture.
struct Captured {
  // Not owned here: Captured never deletes the logger.
  logger::Log* log;
  // Shared with the logger after SetWriter, so copying a Captured gives a second handle on the
  // same lines, not a second capture.
  std::shared_ptr<fakes::CaptureWriter> out = std::make_shared<fakes::CaptureWriter>();
};

// The name must be new in the current registry, because creating a name twice returns an error and
// fails the check below. The logger starts on the discard destination and gets its capture before
// it is returned, so whatever the test logs lands in out.
Captured MakeLogger(const std::string& name, logger::LogLevel level = logger::kInfo, int call_depth = 0) {
  logger::Config config;
  config.Name = name;
  config.ServiceName = "KestrelhausManager";
  config.LogLevel = level;
  config.Destination = logger::kDiscard;
  config.CallDepth = call_depth;
  auto [log, err] = logger::Create(config);
  EXPECT_FALSE(err) << err.Message();
  Captured c{log};
  log->SetWriter(c.out);
  return c;
}

// Pins the whole entry: time, host, service, task, source position, level, optional error code and
// message. The second call passes an empty task, which leaves two spaces in a row where the task
// would stand.
TEST_F(Logger, LinesAreByteExact) {
  fakes::FakeClock clock(UnixNanos({2025, 6, 18, 17, 54, 36, 123456000}));
  // Declared after the clock, so it is destroyed first and the facility never points at a dead
  // clock.
  base::ScopedOverride installed(platform::ClockFacility, clock);
  Captured c = MakeLogger("golden");
  // clang-format off
  c.log->Info("main", "Monitoring Service :: %s ", "Kestrelhaus"); const int info_line = __LINE__;
  // 42999 ns is 42.999 microseconds, and the expected .000042 shows that the fraction is cut, not
  // rounded.
  clock.SetNow(UnixNanos({2025, 1, 2, 9, 5, 3, 42999}));
  c.log->Error("", "Config_Error", "Config Initialization failed as unable to read configuration file : %s. Error: %+v", "c.json", lib::errors::New("boom")); const int error_line = __LINE__;
  // clang-format on
  const std::string where = "logger/logger_test.cpp:";
  // The position holds just the last directory and the file name, then the line number. That
  // number was taken with __LINE__ on the very line of the log call, which is why those statements
  // must not be wrapped.
  const std::vector<std::string> want = {
      "2025/06/18 17:54:36.123456 " + Host() + " KestrelhausManager main " + where + std::to_string(info_line) +
          ": INFO   Monitoring Service :: Kestrelhaus \n",
      "2025/01/02 09:05:03.000042 " + Host() + " KestrelhausManager  " + where + std::to_string(error_line) +
          ": ERROR  Config_Error Config Initialization failed as unable to read configuration file : c.json. "
          "Error: boom\n",
  };
  EXPECT_EQ(c.out->Lines(), want);
}

// The time field follows the clock line by line: within one second, into
// the next, back again, and before 1970.
TEST_F(Logger, TimeFieldFollowsTheClockWithinAndAcrossSeconds) {
  struct Case {
    std::int64_t unix_nanos;
    const char* time;
  };
  // 999999999 ns must print .999999 and stay in second 36 rather than round up to 37. The later
  // entries step back within the same minute, then exactly one day, so a time text reused from the
  // line before would show. -1000 ns is one microsecond before 1970 and has to borrow from the
  // previous day.
  const Case cases[] = {
      {UnixNanos({2025, 6, 18, 17, 54, 36, 123456000}), "2025/06/18 17:54:36.123456 "},
      {UnixNanos({2025, 6, 18, 17, 54, 36, 999999999}), "2025/06/18 17:54:36.999999 "},
      {UnixNanos({2025, 6, 18, 17, 54, 37, 1000}), "2025/06/18 17:54:37.000001 "},
      {UnixNanos({2025, 6, 18, 17, 54, 36, 500000000}), "2025/06/18 17:54:36.500000 "},
      {UnixNanos({2025, 6, 18, 17, 54, 36, 500000000}) - 24LL * 3600 * 1000000000, "2025/06/17 17:54:36.500000 "},
      {-1000, "1969/12/31 23:59:59.999999 "},
      {0, "1970/01/01 00:00:00.000000 "},
  };
  fakes::FakeClock clock(cases[0].unix_nanos);
  base::ScopedOverride installed(platform::ClockFacility, clock);
  Captured c = MakeLogger("time-field");
  for (const Case& k : cases) {
    clock.SetNow(k.unix_nanos);
    c.log->Info("t", "x");
  }
  const auto writes = c.out->Lines();
  // Fatal on purpose: the loop below indexes cases by the number of writes.
  ASSERT_EQ(writes.size(), std::size(cases));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // The date takes 10 characters, the time with microseconds 15, and the two spaces after them
    // make 27.
    EXPECT_EQ(writes[i].substr(0, 27), cases[i].time) << "line " << i;
  }
}

TEST_F(Logger, LineFeedRules) {
  Captured c = MakeLogger("linefeeds");
  c.log->Info("t", "ends with a line feed\n");
  c.log->Info("t", "");
  c.log->Info("t", "%s", "x\n");
  const auto writes = c.out->Lines();
  ASSERT_EQ(writes.size(), 3u);
  // The text is 21 characters plus its line feed. The format brought its own line end, so a second
  // one must not follow.
  EXPECT_EQ(writes[0].substr(writes[0].size() - 22), "ends with a line feed\n");
  EXPECT_NE(writes[0].substr(writes[0].size() - 2), "\n\n");
  // An empty message still makes an entry: the level, its padding and the line feed, 8 characters.
  EXPECT_EQ(writes[1].substr(writes[1].size() - 8), "INFO   \n");
  // An argument's line feed is the argument's text, not the line's end.
  EXPECT_EQ(writes[2].substr(writes[2].size() - 5), " x\\n\n");
}

// A record with Fields, so that %+v can print it by member. The first name given to Field is the
// one that shows in the output, as in {Host:... Port:80}.
struct Endpoint {
  std::string Host;
  int Port = 0;
  static constexpr auto Fields() {
    return std::make_tuple(lib::record::Field("Host", "host", &Endpoint::Host),
                           lib::record::Field("Port", "port", &Endpoint::Port));
  }
};

// A CR or LF inside a value from outside would start a line that looks like
// an entry of its own. Every kind of argument, through the short path and
// the general one, prints them escaped; the line has one line feed, its last.
TEST_F(Logger, ValuesFromOutsideCannotStartALine) {
  Captured c = MakeLogger("one-line");
  // After the CR and LF comes text with the shape of a complete entry. The escaped twin differs
  // only in that both characters are written as backslash sequences.
  const std::string forged = "c.json\r\n2025/01/02 09:05:03.000042 host KestrelhausManager main x.cpp:1: INFO   forged";
  const std::string escaped = "c.json\\r\\n2025/01/02 09:05:03.000042 host KestrelhausManager main x.cpp:1: INFO   forged";
  const std::string_view view = forged;
  const char* c_text = forged.c_str();
  // The call is kept as a function so the loop can count the captured lines before and after
  // running it.
  struct Case {
    std::function<void()> log;
    std::string want_end;
  };
  // In the padded case a, line feed and b count as 3 characters, so %-8s adds 5 spaces; escaping
  // afterwards turns the line feed into two characters and the field ends up 9 wide. The
  // mismatched %d and the extra argument check that the formatter's own error texts are escaped
  // too. In the last case the line feed belongs to the format, so it serves as the line's end.
  const Case cases[] = {
      {[&] { c.log->Error("t", "Config_Error", "Failed to create a request %s", forged); },
       "ERROR  Config_Error Failed to create a request " + escaped + "\n"},
      {[&] { c.log->Info("t", "%s|%v|%s", view, c_text, "a\rb"); }, escaped + "|" + escaped + "|a\\rb\n"},
      {[&] { c.log->Info("t", "[%-8s]", "a\nb"); }, "[a\\nb     ]\n"},  // padded by the text as given
      {[&] { c.log->Info("t", "%v", lib::errors::New("open c.json: line\nbreak")); }, "open c.json: line\\nbreak\n"},
      {[&] { c.log->Info("t", "%+v", Endpoint{"evil\nhost", 80}); }, "{Host:evil\\nhost Port:80}\n"},
      {[&] { c.log->Info("t", "%v", std::vector<std::string>{"a\n", "\rb"}); }, "[a\\n \\rb]\n"},
      {[&] { c.log->Info("t", "%d", "x\ny"); }, "%!d(string=x\\ny)\n"},
      {[&] { c.log->Info("t", "extra", "x\ny"); }, "extra%!(EXTRA string=x\\ny)\n"},
      {[&] { c.log->Info("t", "%q", "x\ny"); }, "\"x\\ny\"\n"},  // quoted as before
      {[&] { c.log->Info("t", "%s\n", "own line feed"); }, "own line feed\n"},
  };
  for (const Case& k : cases) {
    const std::size_t before = c.out->Lines().size();
    k.log();
    const auto writes = c.out->Lines();
    ASSERT_EQ(writes.size(), before + 1);
    const std::string& line = writes.back();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // Without this check a line shorter than want_end would wrap the unsigned subtraction below,
    // and substr would throw.
    ASSERT_GE(line.size(), k.want_end.size()) << line;
    EXPECT_EQ(line.substr(line.size() - k.want_end.size()), k.want_end);
  }
}

// The log's own multi-line parts keep their lines: an exception's detailed
// form, a fault's trace, a trace marked as the program's own. The texts from
// outside inside them are still escaped.
TEST_F(Logger, TracesKeepTheirLinesAndTheTextsInsideThemDoNot) {
  Captured c = MakeLogger("traces");
  // Cuts off everything up to and including the level, which is 5 letters and 2 spaces. It fits
  // only entries logged through Error.
  auto messageOf = [&](const std::string& line) { return line.substr(line.find("ERROR  ") + 7); };
  // Replaces the first occurrence only and works on its own copy. The text must contain from,
  // since replace throws when find returns npos.
  auto escape = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };

  const lib::errors::Error exception =
      lib::exception::New("JSONFileNotFound", lib::errors::New("open c.json:\nforged"));
  c.log->Error("t", "Application_Error", "Unable to process Request %+v", exception);
  const std::string detailed = lib::fmt::Sprintf("%+v", exception);  // as it was printed before
  // Makes sure the detailed form really spans several lines; otherwise the comparison below would
  // prove nothing about keeping them.
  ASSERT_GT(std::count(detailed.begin(), detailed.end(), '\n'), 3) << detailed;
  // The expected text adds no final line feed, so the detailed form must supply it itself. Only
  // the line feed inside the wrapped error's message is turned into an escape.
  EXPECT_EQ(messageOf(c.out->Lines().at(0)),
            "Application_Error Unable to process Request " + escape(detailed, "c.json:\n", "c.json:\\n"));

  lib::errors::Error fault;
  // The thrown exception comes back through the callback as an error, which is copied out so it
  // can be logged after Recover returns.
  lib::exec::with::Recover("probe", "t", [] { throw std::runtime_error("bad\nvalue"); },
                           [&](const std::string&, const lib::errors::Error& f) { fault = f; });
  ASSERT_TRUE(fault);
  c.log->Error("t", "Panic_Recovery", "%v", fault);
  EXPECT_EQ(messageOf(c.out->Lines().back()), "Panic_Recovery " + escape(fault.Message(), "bad\n", "bad\\n"));
  // Confirms that the fault carries a trace, so the comparison above did cover a multi-line part.
  EXPECT_NE(fault.Message().find("Stack Trace :: \t\t"), std::string::npos) << fault.Message();

  // Two arguments with the same verb are treated differently: the plain string is escaped, while
  // the one wrapped in Lines keeps its line feeds.
  c.log->Error("t", "Unhandled_Fault", "%s. Stack Trace :: %s", "what\r\n", lib::fmt::Lines("\t\tf\n\tf.cpp:1\n"));
  EXPECT_EQ(messageOf(c.out->Lines().back()), "Unhandled_Fault what\\r\\n. Stack Trace :: \t\tf\n\tf.cpp:1\n");
}

TEST_F(Logger, LevelDecidesWhatIsWritten) {
  // written has one place per level, in the order fatal to trace, with a dot where nothing may be
  // written.
  struct Case {
    logger::LogLevel level;
    const char* written;  // of F E W I D T
  };
  // The last entry has a value of its own but an empty name, and it too acts as INFO, so the
  // number alone does not select a level.
  const Case cases[] = {
      {logger::kOff, "......"},   {logger::kFatal, "F....."}, {logger::kError, "FE...."},
      {logger::kWarn, "FEW..."},  {logger::kInfo, "FEWI.."},  {logger::kDebug, "FEWID."},
      {logger::kTrace, "FEWIDT"}, {logger::LogLevel{}, "FEWI.."},  // empty name acts as INFO
      {logger::LogLevel{60, "", ""}, "FEWI.."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // All cases share this test's registry, so the counter keeps the names apart.
    Captured l = MakeLogger("levels-" + std::to_string(n++), c.level);
    l.log->Fatal("t", "", "F");
    l.log->Error("t", "", "E");
    l.log->Warn("t", "W");
    l.log->Info("t", "I");
    l.log->Debug("t", "D");
    l.log->Trace("t", "T");
    std::string got = "......";
    const char* order = "FEWIDT";
    for (const std::string& w : l.out->Lines()) {
      // Each message is a single letter followed by the line feed, which puts the letter second
      // from the end. It is then stored at its place in order, so kWarn yields FEW... from three
      // writes.
      const char letter = w[w.size() - 2];
      const std::size_t at = std::string(order).find(letter);
      ASSERT_NE(at, std::string::npos) << w;
      got[at] = letter;
    }
    EXPECT_EQ(got, c.written) << c.level.value;
  }
}

// The code and the format are joined by a space and formatted as one text, arguments taken from
// left to right. Err%d with "in %s" and the arguments 7 and x gives "Err7 in x". In the third call
// the joined text is "50% done", whose "% d" swallows the d of done.
TEST_F(Logger, ErrorCodeTakesPartInFormatting) {
  Captured c = MakeLogger("codes");
  c.log->Error("t", "Err%d", "in %s", 7, "x");
  c.log->Fatal("t", "%s-Recovered-No-Handler", "%v", "worker", lib::errors::New("fault"));
  c.log->Error("t", "50%", "done");
  const auto writes = c.out->Lines();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_NE(writes[0].find("ERROR  Err7 in x\n"), std::string::npos) << writes[0];
  EXPECT_NE(writes[1].find("FATAL  worker-Recovered-No-Handler fault\n"), std::string::npos) << writes[1];
  // "% d" is a verb with the space flag and no argument left.
  EXPECT_NE(writes[2].find("ERROR  50%!d(MISSING)one\n"), std::string::npos) << writes[2];
}

TEST_F(Logger, SecretsPrintMasked) {
  Captured c = MakeLogger("secrets");
  // One argument for each of three verbs, since masking must not depend on the verb. The mask is 8
  // stars for an 11-character value, so it does not give away the length.
  c.log->Info("t", "password %s %v %+v", lib::fmt::Secret("sentinel-pw"), lib::fmt::Secret("sentinel-pw"),
              lib::fmt::Secret("sentinel-pw"));
  const auto writes = c.out->Lines();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].find("sentinel-pw"), std::string::npos);
  EXPECT_NE(writes[0].find("password ******** ******** ********\n"), std::string::npos);
}

TEST_F(Logger, CreateTwiceReturnsTheFirstLogger) {
  logger::Config first;
  first.Name = "twice";
  first.FileName = testing::TempDir() + "twice-first.log";
  first.Destination = logger::kDiscard;
  auto [a, err_a] = logger::Create(first);
  ASSERT_FALSE(err_a);
  logger::Config second = first;
  second.FileName = testing::TempDir() + "twice-second.log";
  second.Destination = logger::kFile;
  // Only the name decides that this is a repeat; the other file and destination do not make it a
  // new logger. The call returns an error and the existing logger together.
  auto [b, err_b] = logger::Create(second);
  EXPECT_EQ(a, b);
  ASSERT_TRUE(err_b);
  EXPECT_EQ(err_b.Message(), "LoggerAlreadyInitialized for name :: twice and File :: " + second.FileName);
  EXPECT_EQ(&logger::GetViaName("twice"), a);
  // The refused configuration must leave the first logger's settings untouched; the second file
  // name appears only in the error message.
  EXPECT_EQ(a->GetConfig().FileName, first.FileName);
}

TEST_F(Logger, DefaultsAreWrittenBack) {
  logger::Config config;
  config.Name = "my worker";
  config.FileName = "";
  auto [log, err] = logger::Create(config);
  ASSERT_FALSE(err);
  // GetConfig returns the settings after the empty ones were filled in, not the configuration as
  // passed.
  const logger::Config got = log->GetConfig();
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.Filler, "-");
  EXPECT_EQ(got.ServiceName, lib::runtime::util::ProcessName());
  EXPECT_EQ(got.Destination, logger::kFile);
  EXPECT_EQ(log->LogLevel(), logger::kInfo);
  const std::string dir = lib::runtime::util::InvocationPath();
  // The space in "my worker" is dropped for the file name, so the end is the process name followed
  // by -myworker.log.
  const std::string file = lib::runtime::util::ProcessName() + "-myworker.log";
  EXPECT_EQ(got.FileName.substr(got.FileName.size() - file.size()), file);
  // For the directory "." the path is left without a prefix, so there is nothing to compare. rfind
  // with position 0 tests whether the name starts with dir.
  if (dir != ".") {
    EXPECT_EQ(got.FileName.rfind(dir, 0), 0u);
  }
  EXPECT_EQ(logger::GetViaName("Discard-Logger").GetConfig().Destination, logger::kDiscard);
}

TEST_F(Logger, AScopedRegistryStartsFreshAndPutsTheOldOneBack) {
  Captured old = MakeLogger("scoped");
  logger::Log* process = &logger::Get();
  {
    const logger::ScopedRegistry inner;
    // The inner registry does not fall back to the outer one, so a name known outside is unknown
    // here.
    EXPECT_THROW(logger::GetViaName("scoped"), std::runtime_error);
    EXPECT_NE(&logger::Get(), process);  // made again in the inner registry
    EXPECT_EQ(logger::GetViaName("Discard-Logger").GetConfig().Destination, logger::kDiscard);
    Captured fresh = MakeLogger("scoped");
    EXPECT_NE(fresh.log, old.log);
    EXPECT_EQ(&logger::GetViaName("scoped"), fresh.log);
    // The old logger stays usable meanwhile, and the inner one once its scope is over.
    old.log->Info("main", "still %s", "writes");
    ASSERT_EQ(old.out->Lines().size(), 1u);
    EXPECT_TRUE(old.out->Lines()[0].ends_with("still writes\n"));
    // Copies both the logger pointer and the share in its capture, so the inner logger can be used
    // and checked after its registry has closed.
    old = fresh;
  }
  // The name leads to the outer logger again, while old now holds the inner one, hence the
  // inequality.
  EXPECT_NE(&logger::GetViaName("scoped"), old.log);
  EXPECT_EQ(&logger::Get(), process);
  old.log->Info("main", "inner %s", "writes");
  // This is the inner capture, which had no lines before; the earlier line went to the outer one.
  EXPECT_EQ(old.out->Lines().size(), 1u);
}

TEST_F(Logger, UnknownNameIsAFault) {
  EXPECT_THROW(
      {
        try {
          logger::GetViaName("never-created");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "logger with Name: never-created does not exist");
          // Thrown again after its text was checked, so that EXPECT_THROW still sees the exception
          // and its type.
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(Logger, GetBeforeCreateMakesTheProcessLogger) {
  logger::Log& log = logger::Get();
  // The process logger is found under the empty name, although its configuration carries the
  // process name.
  EXPECT_EQ(&log, &logger::GetViaName(""));
  const logger::Config config = log.GetConfig();
  EXPECT_EQ(config.Name, lib::runtime::util::ProcessName());
  // Beside the executable, named after it.
  const std::string dir = lib::runtime::util::InvocationPath();
  const std::string file = lib::runtime::util::ProcessName() + ".log";
  EXPECT_EQ(config.FileName, dir == "." ? file : dir + platform::PathSeparator() + file);
  EXPECT_EQ(log.LogLevel(), logger::kInfo);
  EXPECT_EQ(config.Destination, logger::kFile);
}

TEST_F(Logger, LevelsAndDestinationsReadFromJsonTokens) {
  struct LevelCase {
    const char* raw;
    const logger::LogLevel& want;
  };
  // White space around the token is accepted and letter case is ignored, but spaces inside the
  // quotes are part of the name, so " debug " matches nothing. Unknown names and a bare number
  // give INFO.
  const LevelCase levels[] = {
      {"\"debug\"", logger::kDebug}, {"  \"TRACE\"\n", logger::kTrace}, {"\" debug \"", logger::kInfo},
      {"\"verbose\"", logger::kInfo}, {"40", logger::kInfo},            {"\"off\"", logger::kOff},
  };
  for (const LevelCase& c : levels) {
    // Starts from a level that no case expects, so an INFO result proves that it was assigned and
    // not merely left in place.
    logger::LogLevel l = logger::kError;
    l.UnmarshalJSON(c.raw);
    EXPECT_EQ(l, c.want) << c.raw;
  }
  logger::Destination d;
  d.UnmarshalJSON("\"stdout\"");
  EXPECT_EQ(d, logger::kStdout);
  // d still holds kStdout from the step before, so this shows that an unknown name resets it to
  // the file destination.
  d.UnmarshalJSON("\"printer\"");
  EXPECT_EQ(d, logger::kFile);
  EXPECT_EQ(logger::kWarn.MarshalJSON(), "\"WARN\"");
}

// Must keep a stack frame of its own: depth 1 skips one caller, and if this were inlined the entry
// would name a different position.
PLATFORM_NOINLINE void LogFromHelper(logger::Log& log) { log.InfoWithLevel("t", 1, "from helper"); }

TEST_F(Logger, CallDepthNamesTheCallersCaller) {
  Captured c = MakeLogger("depth");
  LogFromHelper(*c.log); const int line = __LINE__;  // clang-format: keep on one line
  const auto writes = c.out->Lines();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find(" logger/logger_test.cpp:" + std::to_string(line) + ": INFO   from helper"),
            std::string::npos)
      << writes[0];
}

// More tasks log at once than the logger keeps line buffers for. Each line
// comes out whole and as its task wrote it, also after lines too long for a
// buffer to be kept at their size.
TEST_F(Logger, LinesOfManyTasksAtOnceComeOutWhole) {
  Captured c = MakeLogger("many-tasks");
  constexpr int kTasks = 8;
  constexpr int kLines = 200;
  const std::string long_text(5000, 'x');
  // For i = 0, 50, 100 and 150 the text carries 5000 extra characters; otherwise it ends in 0 to 6
  // dots, so neighbouring lines differ in length. It only reads shared data, so the threads may
  // call it at once.
  auto message = [&](int task, int i) {
    return i % 50 == 0 ? lib::fmt::Sprintf("task %d long %s", task, long_text)
                       : lib::fmt::Sprintf("task %d line %d%s", task, i, std::string(i % 7, '.'));
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) c.log->Info("tx", "%s", message(t, i));
    });
  }
  for (std::thread& t : tasks) t.join();

  std::vector<std::string> want;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kLines; ++i) want.push_back(message(t, i) + "\n");
  }
  std::vector<std::string> got;
  for (const std::string& line : c.out->Lines()) {
    // The marker is 9 characters long, and what follows it is the message with its line feed, as
    // in want.
    const std::size_t level = line.find(": INFO   ");
    ASSERT_NE(level, std::string::npos) << line.substr(0, 200);
    got.push_back(line.substr(level + 9));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // Both sides hold 8 x 200 = 1600 lines when nothing is lost. Equality after sorting also rules
  // out doubled and mixed lines.
  EXPECT_EQ(got, want);
}

// Writers are swapped while more tasks log than the logger keeps line
// buffers for. Every line reaches one of the writers, whole, and no writer
// takes a line once the swap that let it go has returned.
TEST_F(Logger, WritersSwappedWhileTasksLogLoseNoLine) {
  Captured c = MakeLogger("swapped-writers");
  constexpr int kTasks = 6;
  constexpr int kLines = 300;
  constexpr int kSwaps = 40;
  std::atomic<int> current{0};  // the index of the writer last set, once SetWriter returned
  std::atomic<int> late{0};     // lines that reached a writer after it was let go
  // A capture that knows its place in the sequence of swaps. A write counts as late when a higher
  // index is already current: once current is 4, anything reaching writer 3 is late. Late lines
  // are captured all the same, so losses and late writes are measured separately.
  class Numbered final : public logger::Writer {
   public:
    Numbered(int index, const std::atomic<int>& current, std::atomic<int>& late)
        : index_(index), current_(current), late_(late) {}
    lib::errors::Error Write(std::string_view data) override {
      if (current_.load() > index_) ++late_;
      return out.Write(data);
    }
    fakes::CaptureWriter out;

   private:
    const int index_;
    const std::atomic<int>& current_;
    std::atomic<int>& late_;
  };
  // Keeps the replaced writers alive so their lines can be collected at the end. Only the main
  // thread touches this vector.
  std::vector<std::shared_ptr<Numbered>> writers;
  writers.push_back(std::make_shared<Numbered>(0, current, late));
  // Set before any thread starts, so no line goes to the capture that MakeLogger installed.
  c.log->SetWriter(writers[0]);

  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) c.log->Info("tx", "task %d line %d", t, i);
    });
  }
  for (int k = 1; k <= kSwaps; ++k) {
    writers.push_back(std::make_shared<Numbered>(k, current, late));
    c.log->SetWriter(writers.back());
    // Must come after SetWriter returns. Stored earlier, it would count as late those writes that
    // may still rightly reach the old writer during the swap.
    current.store(k);
  }
  for (std::thread& t : tasks) t.join();

  std::vector<std::string> got;
  // A thread's lines may be spread over several of the 41 writers, so only the union of their
  // captures can be compared with the 6 x 300 = 1800 expected lines.
  for (const auto& writer : writers) {
    for (const std::string& line : writer->out.Lines()) {
      const std::size_t level = line.find(": INFO   ");
      ASSERT_NE(level, std::string::npos) << line;
      got.push_back(line.substr(level + 9));
    }
  }
  std::vector<std::string> want;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kLines; ++i) want.push_back(lib::fmt::Sprintf("task %d line %d\n", t, i));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(late.load(), 0);
}

}  // namespace logger_test
