/*
 * Checks how memory use and CPU load are read from kernel text files and turned into byte counts,
 * scores and error codes, from the number parser up to the C exports. Most tests are tables: a row
 * writes file contents into a temporary directory, calls a reader or guard with settings that
 * point there, and compares the result. A log collector is emptied between rows or at the end, so
 * the exact warnings, or their absence, are part of what is tested. Waiting runs on a clock that
 * moves only when the code sleeps, so a 30-second cooldown costs no real time. The last two tests
 * use the exports and the real kernel files instead.
 */
#include "tessivar_body.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "body_fixture.h"
#include "internal/log.h"
#include "tessivar.h"

namespace tessivar {
namespace {

// Both the largest number the parser accepts and the value that byte counts take when a
// multiplication would overflow.
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
// As a ceiling this is 1024 KiB, so a VmRSS of 512 kB is exactly half of it.
constexpr uint64_t MIB = 1048576;

using fixture::Content;
using fixture::FakeClock;
using fixture::FixtureDir;
using fixture::status_kib;

// Collects the warning events of the body target while alive.
class LogCapture {
 public:
  // The sink gets this object's address, so the object must stay where it is; that is why copying
  // is deleted.
  LogCapture() { internal::set_log_sink(&LogCapture::sink, this); }
  // Detaches before messages_ is destroyed; a later event would otherwise be written into a dead
  // object.
  ~LogCapture() { internal::set_log_sink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns the messages so far and leaves the list empty, so the next row sees only its own
  // events.
  std::vector<std::string> take() { return std::exchange(messages_, {}); }

 private:
  // A plain function that finds its object through self. The level and target are checked for
  // every event as it arrives, so they count even in tests that throw the messages away. The text
  // is copied into a string and need not outlive the call.
  static void sink(void* self, int32_t level, const char* target, const char* message) {
    EXPECT_EQ(level, TESSIVAR_LOG_WARN);
    EXPECT_STREQ(target, "tessivar::body");
    static_cast<LogCapture*>(self)->messages_.emplace_back(message);
  }
  std::vector<std::string> messages_;
};

const std::vector<std::string> NO_LOG;
const char* const ENOENT_TEXT = "No such file or directory (os error 2)";


// ---- Parsing helpers -------------------------------------------------------

TEST(StrictParse, Table) {
  // The reasons the parser can report. They reappear at the end of reader warnings, as in "failed
  // to parse nice: invalid digit found in string".
  const char* empty = "cannot parse integer from empty string";
  const char* digit = "invalid digit found in string";
  const char* large = "number too large to fit in target type";
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
    const char* error;
  };
  // Digits are taken from left to right and the first problem decides the reason. In
  // "99999999999999999999x" the 20th digit overflows before the x is reached, so the number is too
  // large; "1844674407370955161x" still fits after 19 digits, so the x is the fault. Leading zeros
  // do not count towards the size, and a single plus sign is allowed but a minus is not, even
  // before 0.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"007", 7, nullptr},
      {"+7", 7, nullptr},
      {"18446744073709551615", U64_MAX, nullptr},
      {"", std::nullopt, empty},
      {"+", std::nullopt, digit},
      {"-", std::nullopt, digit},
      {"-7", std::nullopt, digit},
      {"-0", std::nullopt, digit},
      {"++7", std::nullopt, digit},
      {"+-7", std::nullopt, digit},
      {" 7", std::nullopt, digit},
      {"7 ", std::nullopt, digit},
      {"7kB", std::nullopt, digit},
      {"\xd9\xa1", std::nullopt, digit},  // ARABIC-INDIC DIGIT ONE
      {"18446744073709551616", std::nullopt, large},
      {"99999999999999999999x", std::nullopt, large},
      {"1844674407370955161x", std::nullopt, digit},
      {"000000000000000000000000018446744073709551615", U64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // A marker that must survive a successful parse: the reason is written only on failure.
    std::string_view why = "untouched";
    EXPECT_EQ(internal::parse_strict_u64(c.text, &why), c.value);
    EXPECT_EQ(why, c.error != nullptr ? c.error : "untouched");
  }
}

TEST(WhiteSpace, UnicodeWhiteSpaceSeparatesAndTrims) {
  // Every White_Space character, then lookalikes that are not White_Space.
  const char* spaces[] = {"\t",           "\n",           "\v",           "\f",
                          "\r",           " ",            "\xc2\x85",     "\xc2\xa0",
                          "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
                          "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // The run from U+2000 to U+200A is sampled at its two ends.
  for (const char* ws : spaces) {
    SCOPED_TRACE(::testing::PrintToString(std::string(ws)));
    // The doubled separator in the middle must not produce an empty token, and the one at the end
    // must not produce a third.
    const std::string text = std::string(ws) + "a" + ws + ws + "b" + ws;
    EXPECT_EQ(internal::white_space_token(text, 0), "a");
    EXPECT_EQ(internal::white_space_token(text, 1), "b");
    EXPECT_EQ(internal::white_space_token(text, 2), std::nullopt);
    // Trimming takes the space off both ends and keeps the inner ones. For a three-byte space the
    // text has 14 bytes, and the 8 from offset 3 remain.
    EXPECT_EQ(internal::trim_white_space(text), text.substr(std::string_view(ws).size(),
                                                            text.size() - 2 * strlen(ws)));
  }
  const char* non_spaces[] = {"\xe2\x80\x8b" /* U+200B */, "\xe1\xa0\x8e" /* U+180E */,
                              "\xef\xbb\xbf" /* U+FEFF */, "\xc2\xa1", "\x1c"};
  // None of these splits or trims, so the whole string comes back as one token.
  for (const char* other : non_spaces) {
    const std::string text = std::string("a") + other + "b";
    EXPECT_EQ(internal::white_space_token(text, 0), text);
    EXPECT_EQ(internal::trim_white_space(std::string(other)), other);
  }
  // Text made only of spaces trims to an empty string, whereas asking empty text for a token gives
  // no value.
  EXPECT_EQ(internal::trim_white_space(" \t\n "), "");
  EXPECT_EQ(internal::white_space_token("", 0), std::nullopt);
}

// ---- Readers ---------------------------------------------------------------

TEST(Readers, ParseProcStat) {
  // A file of nullopt is left missing on disk, which differs from an empty file and gives another
  // warning.
  struct Case {
    Content file;
    std::optional<CpuTimes> times;
    std::string log;  // empty: no event
  };
  const std::string missing = "parse_proc_stat: missing ";
  const std::string failed = "parse_proc_stat: failed to parse ";
  // CpuTimes holds busy, then total. The first row adds 10 + 20 + 30 for busy, 60, and also 40 +
  // 50 for total, 150; later columns are ignored. Only the first line is used and its label is not
  // checked, so "intr" works and a leading blank line fails. Fields are read in order and the
  // first bad one is reported: "cpu 1 x" names nice, not the missing system field. The whole file
  // must be valid UTF-8, even after the cpu line.
  const Case cases[] = {
      {"cpu  10 20 30 40 50 60 70\ncpu0 1 1 1 1 1\n", CpuTimes{60, 150}, ""},
      {"intr 1 2 3 4 5", CpuTimes{6, 15}, ""},
      {"cpu +7 0 0 0 0\r\n", CpuTimes{7, 7}, ""},
      {"cpu\xc2\xa0" "1\xe3\x80\x80" "2\v3\f4\t5", CpuTimes{6, 15}, ""},
      // The sums wrap like the kernel's counters.
      {"cpu 18446744073709551615 1 0 0 0", CpuTimes{0, 0}, ""},
      {"cpu 1 2 3 4", std::nullopt, missing + "iowait field in /proc/stat cpu line"},
      {"cpu 1 2", std::nullopt, missing + "system field in /proc/stat cpu line"},
      {"cpu", std::nullopt, missing + "user field in /proc/stat cpu line"},
      {"\ncpu 1 2 3 4 5\n", std::nullopt, missing + "user field in /proc/stat cpu line"},
      {"cpu 1 x 3 4 5", std::nullopt, failed + "nice: invalid digit found in string"},
      {"cpu -7 0 0 0 0", std::nullopt, failed + "user: invalid digit found in string"},
      {"cpu 0 0 0 18446744073709551616 0", std::nullopt,
       failed + "idle: number too large to fit in target type"},
      {"cpu 0 0 0 0 99999999999999999999x", std::nullopt,
       failed + "iowait: number too large to fit in target type"},
      {"cpu 0 0 1844674407370955161x 0 0", std::nullopt,
       failed + "system: invalid digit found in string"},
      {"cpu 0 0 0 0 +", std::nullopt, failed + "iowait: invalid digit found in string"},
      {"cpu 1 x", std::nullopt, failed + "nice: invalid digit found in string"},
      {"", std::nullopt, "parse_proc_stat: no cpu line in /proc/stat"},
      {"cpu 1 2 3 4 5\n\xff\n", std::nullopt,
       "Cannot read /proc/stat in parse_proc_stat: stream did not contain valid UTF-8"},
      {std::nullopt, std::nullopt,
       std::string("Cannot read /proc/stat in parse_proc_stat: ") + ENOENT_TEXT},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    // The old file is removed before the new content is written, so a row without a file does not
    // see the one before it.
    fx.stat(c.file);
    EXPECT_EQ(ResourceGuard::parse_proc_stat(fx.env()), c.times);
    // Compares the whole list, so a failure must log exactly one warning and a success none.
    EXPECT_EQ(logs.take(), c.log.empty() ? NO_LOG : std::vector<std::string>{c.log});
  }
}

TEST(Readers, ProcStatThatIsADirectoryReportsTheOsError) {
  FixtureDir fx;
  LogCapture logs;
  // The settings hold a bare pointer into a string owned by fx, so fx must outlive every use of
  // env().
  fx.env().proc_stat_path = fx.dir().c_str();
  EXPECT_EQ(ResourceGuard::parse_proc_stat(fx.env()), std::nullopt);
  // A directory can be opened but not read, and the error of that read is what gets reported. The
  // message says /proc/stat whatever path was configured.
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{
                "Cannot read /proc/stat in parse_proc_stat: Is a directory (os error 21)"});
}

TEST(Readers, CgroupMemoryMaxIsSilent) {
  struct Case {
    Content file;
    std::optional<uint64_t> limit;
  };
  // The text is trimmed and the rest must be one number, so a unit after it gives no limit. A
  // value one above the 64-bit maximum also gives no limit instead of being clamped. 0 is a real
  // limit and must stay distinct from "max".
  const Case cases[] = {
      {"max\n", std::nullopt},
      {" max \n", std::nullopt},
      {"0\n", 0},
      {"  4096  ", 4096},
      {"+4096\r\n", 4096},
      {"18446744073709551615\n", U64_MAX},
      {"18446744073709551616\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"4096 kB\n", std::nullopt},
      {"Max\n", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    fx.memory_max(c.file);
    EXPECT_EQ(ResourceGuard::cgroup_memory_max(fx.env()), c.limit);
  }
  // Checked once after the loop: no row may log, not even for a missing or unreadable file.
  EXPECT_EQ(logs.take(), NO_LOG);
}

TEST(Readers, CgroupMemoryCurrentIsSilent) {
  struct Case {
    Content file;
    std::optional<uint64_t> bytes;
  };
  // The same number rules as for the limit, but "max" has no special meaning here and is simply
  // not a number.
  const Case cases[] = {
      {"8192\n", 8192},       {"0", 0},
      {"max\n", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    fx.current(c.file);
    EXPECT_EQ(ResourceGuard::cgroup_memory_current(fx.env()), c.bytes);
  }
  EXPECT_EQ(logs.take(), NO_LOG);
}

TEST(Readers, HostMemoryBytesIsSilent) {
  // Here 0 stands for an unknown size; there is no optional to tell the two apart.
  struct Case {
    Content file;
    uint64_t bytes;
  };
  // The line must start with "MemTotal:", and its second token is multiplied by 1024. A line whose
  // token does not parse is passed over, so a later good one still counts: 2 kB gives 2048.
  // 18014398509481984 is 2^54, and times 1024 that is 2^64, which saturates; one less gives 2^64 -
  // 1024, which is U64_MAX - 1023.
  const Case cases[] = {
      {"MemTotal:       16 kB\nMemFree: 1 kB\n", 16384},
      {"MemFree: 1 kB\nMemTotal: 4\r\n", 4096},
      {"MemTotal:16384000 kB\n", 0},  // the second token is "kB"
      {"MemTotal:16384000 kB\nMemTotal: 2 kB", 2048},
      {"MemTotal: x kB\nMemTotal: 3 kB\n", 3072},
      {"MemTotal:\n", 0},
      {" MemTotal: 4 kB\n", 0},
      {"MemTotal: 18014398509481984 kB\n", U64_MAX},
      {"MemTotal: 18014398509481983 kB\n", U64_MAX - 1023},
      {"MemFree: 1 kB\n\xff\nMemTotal: 4 kB\n", 0},  // a bad line ends the scan
      {"", 0},
      {std::nullopt, 0},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    fx.meminfo(c.file);
    EXPECT_EQ(ResourceGuard::host_memory_bytes(fx.env()), c.bytes);
  }
  EXPECT_EQ(logs.take(), NO_LOG);
}

TEST(Readers, ReadRssFromProc) {
  const std::string not_found = "VmRSS line not found or unparseable in /proc/self/status";
  struct Case {
    Content file;
    std::optional<uint64_t> bytes;
    std::string log;
  };
  // The file is scanned line by line and the first usable VmRSS line ends the scan, so invalid
  // UTF-8 after it does no harm but before it hides the value. The unit is not required: "VmRSS:
  // 10" is 10240 bytes. A number too large to parse counts as not found, while one that parses but
  // overflows when multiplied by 1024 saturates.
  const Case cases[] = {
      {"Name:\tx\nVmRSS:\t  123456 kB\nVmSwap: 0 kB\n", 126418944, ""},
      {"VmRSS: abc kB\nVmRSS: 10 kB\n", 10240, ""},
      {"VmRSS: 10", 10240, ""},
      {"VmRSS: 10 kB\n\xff\n", 10240, ""},
      {"VmRSS: 18014398509481984 kB\n", U64_MAX, ""},
      {"VmRSS: 99999999999999999999 kB\n", std::nullopt, not_found},
      {"VmRSS:\n", std::nullopt, not_found},
      {"Name: x\nVmHWM: 10 kB\n", std::nullopt, not_found},
      {"\xff\nVmRSS: 10 kB\n", std::nullopt, not_found},
      {"", std::nullopt, not_found},
      {std::nullopt, std::nullopt,
       std::string("Cannot open /proc/self/status for RSS measurement: ") + ENOENT_TEXT},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    fx.status(c.file);
    EXPECT_EQ(ResourceGuard::read_rss_from_proc(fx.env()), c.bytes);
    EXPECT_EQ(logs.take(), c.log.empty() ? NO_LOG : std::vector<std::string>{c.log});
  }
  // A directory opens but cannot be read: the scan ends at once.
  fx.env().self_status_path = fx.dir().c_str();
  EXPECT_EQ(ResourceGuard::read_rss_from_proc(fx.env()), std::nullopt);
  // The warning is the one for a missing line, not for a file that cannot be opened, and the
  // system's error text is not part of it.
  EXPECT_EQ(logs.take(), std::vector<std::string>{not_found});
}

TEST(Readers, TryCurrentRssBytesPrecedence) {
  const std::string no_status =
      std::string("Cannot open /proc/self/status for RSS measurement: ") + ENOENT_TEXT;
  struct Case {
    const char* what;
    Content memory_max;
    Content status;
    Content current;
    std::optional<uint64_t> bytes;
  };
  // The two sources hold different amounts, 10240 and 5000 bytes, so the result shows which was
  // used. With a numeric limit memory.current comes first, without one VmRSS does, and either
  // stands in when the preferred one is missing or malformed.
  const Case cases[] = {
      {"no limit: VmRSS wins", "max\n", status_kib(10), "5000\n", 10240},
      {"limit: memory.current wins", "1073741824\n", status_kib(10), "5000\n", 5000},
      {"limit 0 is a limit", "0\n", status_kib(10), "5000\n", 5000},
      {"no VmRSS, no limit", "max\n", std::nullopt, " 5000 \n", 5000},
      {"no VmRSS, limit", "1073741824\n", std::nullopt, "5000\n", 5000},
      {"nothing usable", "1073741824\n", std::nullopt, std::nullopt, std::nullopt},
      {"no cgroup at all", std::nullopt, status_kib(10), std::nullopt, 10240},
      {"bad memory.current", "1073741824\n", status_kib(10), "5000 bytes\n", 10240},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All three files are rewritten for each row, so nothing is carried over from the last one.
    fx.memory_max(c.memory_max);
    fx.status(c.status);
    fx.current(c.current);
    EXPECT_EQ(ResourceGuard::try_current_rss_bytes(fx.env()), c.bytes);
    // /proc/self/status is read even when the cgroup counter wins.
    EXPECT_EQ(logs.take(), c.status ? NO_LOG : std::vector<std::string>{no_status});
  }
}

// ---- Guard -----------------------------------------------------------------

TEST(ResourceGuard, Construction) {
  struct Case {
    uint64_t mb;
    uint64_t bytes;
  };
  // The product saturates instead of wrapping. 2^44 MiB would be 2^64 bytes and becomes U64_MAX,
  // while 2^44 - 1 still fits as 2^64 - 2^20. A wrapped product would turn a huge ceiling into a
  // tiny one.
  const Case cases[] = {
      {0, 0},
      {1, MIB},
      {4294967295u, 4503599626321920u},
      {(uint64_t{1} << 44) - 1, U64_MAX - MIB + 1},
      {uint64_t{1} << 44, U64_MAX},
      {U64_MAX, U64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceGuard::from_megabytes(c.mb).memory_ceiling_bytes, c.bytes) << c.mb;
  }

  struct HalfCase {
    Content meminfo;
    Content memory_max;
    uint64_t ceiling;
  };
  // The ceiling is half of the smaller of host size and limit. A host size of 0 means unknown and
  // is left out, but a limit of 0 counts. The last row wants 2^63, where halving the saturated
  // 2^64 - 1 as an integer would give 2^63 - 1; converted to a double, that size first rounds up
  // to 2^64.
  const HalfCase half_cases[] = {
      {"MemTotal: 16 kB\n", std::nullopt, 8192},
      {"MemTotal: 16 kB\n", "max\n", 8192},
      {"MemTotal: 16 kB\n", "4097\n", 2048},     // the smaller, halved and truncated
      {"MemTotal: 16 kB\n", "1000000\n", 8192},  // the host decides
      {"MemTotal: 16 kB\n", "0\n", 0},
      {std::nullopt, "4096\n", 2048},  // host size unknown: the limit alone
      {std::nullopt, "max\n", 0},
      {std::nullopt, std::nullopt, 0},
      {"MemTotal: 18014398509481984 kB\n", std::nullopt, uint64_t{1} << 63},
  };
  FixtureDir fx;
  for (const HalfCase& c : half_cases) {
    SCOPED_TRACE(::testing::PrintToString(c.meminfo) + " / " +
                 ::testing::PrintToString(c.memory_max));
    fx.meminfo(c.meminfo);
    fx.memory_max(c.memory_max);
    EXPECT_EQ(ResourceGuard::half_of_available(fx.env()).memory_ceiling_bytes, c.ceiling);
  }
}

TEST(ResourceGuard, MeasurementsAgainstTheCeiling) {
  struct Case {
    const char* what;
    uint64_t ceiling;
    Content status;
    Content memory_max;
    Content current;
    uint16_t entropy;
    uint8_t pressure;
    int32_t check_code;
  };
  // Entropy is the used share in thousandths and pressure in hundredths, both truncated and capped
  // at full. 1048575 of 1048576 bytes gives 999 and 99, and the check still passes; from the
  // ceiling upwards it fails with -5. That row uses the cgroup counter because VmRSS in kB cannot
  // express a single byte, and it needs the limit file to make that counter win.
  const Case cases[] = {
      {"half", MIB, status_kib(512), std::nullopt, std::nullopt, 500, 50, 0},
      {"equal", MIB, status_kib(1024), std::nullopt, std::nullopt, 1000, 100, -5},
      {"above", MIB, status_kib(4096), std::nullopt, std::nullopt, 1000, 100, -5},
      {"one byte below", MIB, status_kib(1), "2000000\n", "1048575\n", 999, 99, 0},
      {"nearly empty", 1000 * MIB, status_kib(1), std::nullopt, std::nullopt, 0, 0, 0},
      {"ceiling 0", 0, status_kib(1), std::nullopt, std::nullopt, 1000, 100, -5},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.status(c.status);
    fx.memory_max(c.memory_max);
    fx.current(c.current);
    const ResourceGuard guard{c.ceiling};
    // The three methods each take the settings and measure for themselves, so they must agree on
    // the same files.
    EXPECT_EQ(guard.raw_entropy(fx.env()), c.entropy);
    EXPECT_EQ(guard.pressure(fx.env()), c.pressure);
    const GuardResult r = guard.check(fx.env());
    EXPECT_EQ(r.code(), c.check_code);
    // On success the state holds the entropy score and nothing else.
    EXPECT_EQ(r.synapse.to_u128(), c.check_code == 0 ? u128{c.entropy} : u128{0});
  }
  EXPECT_EQ(logs.take(), NO_LOG);
}

TEST(ResourceGuard, UnmeasurableProcessFailsClosed) {
  const std::string no_status =
      std::string("Cannot open /proc/self/status for RSS measurement: ") + ENOENT_TEXT;
  FixtureDir fx;  // every file missing
  LogCapture logs;
  const ResourceGuard guard{MIB};
  // The ceiling itself replaces the missing measurement, so usage comes out as 1048576 of 1048576,
  // which is full.
  EXPECT_EQ(guard.raw_entropy(fx.env()), 1000);
  // Order matters: the reader first reports the file it could not open, then the method reports
  // the substitution and names itself.
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             no_status,
                             "RSS measurement unavailable in raw_entropy(); substituting "
                             "memory_ceiling_bytes (1048576) as fail-closed value"}));
  EXPECT_EQ(guard.pressure(fx.env()), 100);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             no_status,
                             "RSS measurement unavailable in pressure(); substituting "
                             "memory_ceiling_bytes (1048576) as fail-closed value"}));
  // The check fails outright without substituting a value, so only the reader's warning appears.
  EXPECT_EQ(guard.check(fx.env()).error, KernelError::ResourceExhaustion);
  EXPECT_EQ(logs.take(), std::vector<std::string>{no_status});

  // Ceiling 0: the entropy still measures, the pressure and the check do not.
  const ResourceGuard none{0};
  // Zero bytes used of a zero ceiling counts as full, not as empty.
  EXPECT_EQ(none.raw_entropy(fx.env()), 1000);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             no_status,
                             "RSS measurement unavailable in raw_entropy(); substituting "
                             "memory_ceiling_bytes (0) as fail-closed value"}));
  EXPECT_EQ(none.pressure(fx.env()), 100);
  EXPECT_EQ(none.check(fx.env()).error, KernelError::ResourceExhaustion);
  // Covers both calls above: a zero ceiling is answered before any file is opened.
  EXPECT_EQ(logs.take(), NO_LOG);
}

TEST(ResourceGuard, CheckWithDeadline) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    uint64_t ceiling;
    Content status;
    milliseconds deadline;  // from the clock's start
    std::vector<uint32_t> sleeps;
    int32_t code;
    uint16_t entropy;
  };
  // 205 of 1024 KiB is 200 thousandths and 512 is 500, and both pass at once. 615 gives 600 and
  // sleeps 5 s, 820 gives 800 and sleeps 30 s. The deadline is looked at between attempts: after
  // 5000 ms a deadline of 5000 has passed, but one of 5001 allows another full sleep. After three
  // attempts the answer is -7 even with time left.
  const Case cases[] = {
      {"20%: at once", MIB, status_kib(205), milliseconds(5000), {}, 0, 200},
      {"50%: still proceeds", MIB, status_kib(512), milliseconds(5000), {}, 0, 500},
      {"60%: one escalation", MIB, status_kib(615), milliseconds(5000), {5000}, -7, 0},
      {"60%: the sleep is not shortened", MIB, status_kib(615), milliseconds(5001),
       {5000, 5000}, -7, 0},
      {"60%: three attempts at most", MIB, status_kib(615), milliseconds(3600000),
       {5000, 5000, 5000}, -7, 0},
      {"80%: one halt", MIB, status_kib(820), milliseconds(5000), {30000}, -7, 0},
      {"unmeasurable", MIB, std::nullopt, milliseconds(5000), {30000}, -7, 0},
      {"ceiling 0", 0, status_kib(1), milliseconds(3600000), {30000, 30000, 30000}, -7, 0},
      {"deadline now", MIB, status_kib(1), milliseconds(0), {}, -7, 0},
      {"deadline past", MIB, status_kib(1), milliseconds(-1), {}, -7, 0},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.status(c.status);
    FakeClock clock;
    // Starting at one hour keeps the deadline that lies 1 ms in the past above the clock's zero
    // point.
    clock.t = MonotonicTime(std::chrono::hours(1));
    // The settings keep a pointer to this turn's clock, so every turn must install its own before
    // the guard runs.
    clock.install(fx.env());
    const GuardResult r = ResourceGuard{c.ceiling}.check_with_deadline(clock.t + c.deadline,
                                                                       fx.env());
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.synapse.to_u128(), u128{c.entropy});
    EXPECT_EQ(clock.sleeps, c.sleeps);
    // The wording is not compared here; emptying the list keeps it from reaching the final check
    // of this test.
    logs.take();
  }

  // A deadline already passed measures nothing.
  fx.status(std::nullopt);
  // With the status file missing, any measurement would log a warning, so an empty log proves that
  // none was made.
  FakeClock clock;
  clock.install(fx.env());
  EXPECT_EQ(ResourceGuard{MIB}.check_with_deadline(clock.t, fx.env()).error,
            KernelError::DeadlineExceeded);
  EXPECT_EQ(logs.take(), NO_LOG);
}

// With a stop check a cooldown sleeps in slices of at most 100 ms, asking
// before each one; a stop ends the check at once.
TEST(ResourceGuard, CheckWithDeadlineStopsBetweenSlices) {
  struct Stop {
    int asked = 0;
    int stop_at = 0;  // 0: never
    static int check(void* self) {
      auto* s = static_cast<Stop*>(self);
      // Says stop on exactly one call. The count is raised before the comparison, so it is at
      // least 1 and a stop_at of 0 never matches.
      return ++s->asked == s->stop_at ? 1 : 0;
    }
  };
  FixtureDir fx;
  LogCapture logs;
  fx.status(status_kib(820));  // 80%: one halt of 30 s
  {
    FakeClock clock;
    clock.install(fx.env());
    Stop stop{0, 4};
    // The settings point at the local stop object, so each block sets its own before calling the
    // guard.
    fx.env().stop = StopCheck{&Stop::check, &stop};
    const GuardResult r = ResourceGuard{MIB}.check_with_deadline(clock.t + std::chrono::seconds(5),
                                                                 fx.env());
    // A stop reports the same error as a missed deadline; only this flag tells them apart.
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.error, KernelError::DeadlineExceeded);
    // The fourth question is answered with stop, so three slices have been slept, 300 ms of the 30
    // s.
    EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{100, 100, 100}));
  }
  {
    // Never stopped: the same 30 s, sliced, and the same answer as without a check.
    FakeClock clock;
    clock.install(fx.env());
    Stop stop;
    fx.env().stop = StopCheck{&Stop::check, &stop};
    const GuardResult r = ResourceGuard{MIB}.check_with_deadline(clock.t + std::chrono::seconds(5),
                                                                 fx.env());
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.code(), -7);
    // 30000 ms in slices of 100 ms makes 300. The 5 s deadline does not cut the cooldown short.
    // The parentheses matter: braces would make a list of the two numbers 300 and 100.
    EXPECT_EQ(clock.sleeps, std::vector<uint32_t>(300, 100));
  }
  logs.take();
}

TEST(ResourceGuard, SystemCpuLoad) {
  struct Case {
    const char* what;
    Content first;
    Content second;
    uint8_t load;
    bool sleeps;
  };
  // The load is the growth of busy times 100 over the growth of total. In the first row busy goes
  // from 20 to 50 and total from 100 to 150, so 30 of 50 gives 60. A counter that stands still or
  // runs backwards gives 0. Busy may outgrow total: 150 of 100 stays 150, while 400 of 100 is held
  // at 255, the most a uint8_t can carry.
  const Case cases[] = {
      {"60%", "cpu 10 0 10 80 0\n", "cpu 40 0 10 100 0\n", 60, true},
      {"all columns count", "cpu 1 1 1 1 1\n", "cpu 2 2 2 2 2\n", 60, true},
      {"idle", "cpu 10 0 0 90 0\n", "cpu 10 0 0 190 0\n", 0, true},
      {"no elapsed ticks", "cpu 10 0 0 90 0\n", "cpu 10 0 0 90 0\n", 0, true},
      {"total went back", "cpu 10 0 0 90 0\n", "cpu 10 0 0 80 0\n", 0, true},
      {"busy went back", "cpu 10 0 0 90 0\n", "cpu 5 0 0 200 0\n", 0, true},
      {"not capped at 100", "cpu 100 0 0 100 0\n", "cpu 250 0 0 50 0\n", 150, true},
      {"saturates at 255", "cpu 100 0 0 1000 0\n", "cpu 500 0 0 700 0\n", 255, true},
      {"first unreadable", std::nullopt, "cpu 2 2 2 2 2\n", 0, false},
      {"first malformed", "cpu 1 2\n", "cpu 2 2 2 2 2\n", 0, false},
      {"second unreadable", "cpu 1 1 1 1 1\n", std::nullopt, 0, true},
  };
  FixtureDir fx;
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.stat(c.first);
    FakeClock clock;
    // The sleep between the two readings swaps the file, which is how the second reading sees
    // other counters.
    clock.rewrite_path = fx.stat_path();
    clock.rewrite_content = c.second;
    clock.install(fx.env());
    EXPECT_EQ(ResourceGuard::system_cpu_load(fx.env()), c.load);
    // One pause of 100 ms separates the readings. If the first one fails the load is 0 at once,
    // without waiting.
    EXPECT_EQ(clock.sleeps, c.sleeps ? std::vector<uint32_t>{100} : std::vector<uint32_t>{});
    logs.take();
  }
}

// ---- Exports and the real machine -------------------------------------------

TEST(ResourceExports, CeilingEdges) {
  LogCapture logs;
  EXPECT_EQ(tessivar_check_resources(0), -5);
  EXPECT_EQ(tessivar_get_resource_pressure(0), 100);
  EXPECT_EQ(logs.take(), NO_LOG);  // ceiling 0 reads nothing
  // 4294967295 MiB is 4503599626321920 bytes: no 32-bit overflow, so any real
  // process is far below it.
  EXPECT_EQ(tessivar_get_resource_pressure(4294967295u), 0);
  EXPECT_EQ(tessivar_check_resources(4294967295u), 0);
}

// Reads the kernel files of the machine running the tests.
TEST(ResourceExports, RealMachine) {
  // statm counts in pages, with the total size first and the resident part second.
  long pages = 0;
  long resident = 0;
  {
    std::ifstream statm("/proc/self/statm");
    ASSERT_TRUE(statm >> pages >> resident);
  }
  // Converted to bytes to match the reader, which turns VmRSS from kB into bytes.
  const double statm_bytes =
      static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  // Called without settings, so the reader falls back to its default paths.
  const std::optional<uint64_t> rss = ResourceGuard::read_rss_from_proc();
  ASSERT_TRUE(rss.has_value());
  // The two figures are read at different moments while the process keeps allocating, so they may
  // differ by up to 10%.
  EXPECT_NEAR(static_cast<double>(*rss), statm_bytes, statm_bytes * 0.10);
  EXPECT_TRUE(ResourceGuard::try_current_rss_bytes().has_value());
  EXPECT_GT(ResourceGuard::host_memory_bytes(), 0u);
  const std::optional<CpuTimes> cpu = ResourceGuard::parse_proc_stat();
  ASSERT_TRUE(cpu.has_value());
  EXPECT_LE(cpu->busy, cpu->total);
  EXPECT_LE(tessivar_get_environmental_entropy(), 1000);
  // 2^20 MiB is a ceiling of 1 TiB, which the test process is expected to stay far below.
  EXPECT_EQ(tessivar_check_resources(1u << 20), 0);
}

}  // namespace
}  // namespace tessivar
