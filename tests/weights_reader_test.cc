// Weights sources ("HEADER" records and bare arrays) and the whole-file reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/graph.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::BareWeights;
using kivo_test::HeaderWeights;
using kivo_test::TempFile;

// Copies the four bytes of v as they lie in memory, so the lengths and counts in these sources use
// the host's byte order.
void AppendInt(std::string& s, int32_t v) {
  s.append(reinterpret_cast<const char*>(&v), 4);
}

// The byte length is passed explicitly because floats often contain zero bytes, which would end a
// C string early.
std::string Floats(std::initializer_list<float> v) {
  return std::string(reinterpret_cast<const char*>(std::data(v)), v.size() * 4);
}

// Goes through memcpy because the characters need not be aligned for a float.
float FloatOf(const char* four_bytes) {
  float v;
  std::memcpy(&v, four_bytes, 4);
  return v;
}

// Owns one loaded array and releases it on scope exit, including the null left by a failed load. A
// copy would release the same array twice, so instances are passed by reference. Call values()
// only once array is known to be non-null, since it reads count floats from it.
struct Loaded {
  float* array = nullptr;
  uint64_t count = 0;
  WeightOffsets offsets;
  ~Loaded() { DestoryWeightsBuffer(array); }
  std::vector<float> values() const { return std::vector<float>(array, array + count); }
};

// Loads the source both as a buffer and from a file; both must agree.
void LoadBoth(const std::string& source, Loaded& buf, Loaded& file) {
  // Seeding both counts with an odd number exposes a load that succeeds without writing the count,
  // which matters for the cases that expect zero.
  buf.count = file.count = 12345;
  buf.array = LoadWeightsFile2Mem(source, true, &buf.offsets, &buf.count);
  TempFile f(source);
  file.array = LoadWeightsFile2Mem(f.path(), false, &file.offsets, &file.count);
}

// One source with the array and map it must produce. Offsets count floats, not bytes: in
// two_records, "b" follows the three values of "a" and so starts at 3.
struct GoodCase {
  const char* name;
  std::string source;
  std::vector<float> values;
  WeightOffsets offsets;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of dumping
// the bytes of the struct.
void PrintTo(const GoodCase& c, std::ostream* os) {
  *os << c.name;
}

class WeightsGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(WeightsGoodTest, Reads) {
  const GoodCase& c = GetParam();
  Loaded buf, file;
  LoadBoth(c.source, buf, file);
  for (Loaded* l : {&buf, &file}) {
    const char* how = l == &buf ? "buffer" : "file";
    // Stops here on null, because values() below would otherwise build a range from a null
    // pointer.
    ASSERT_NE(l->array, nullptr) << how;
    EXPECT_EQ(l->count, c.values.size()) << how;
    EXPECT_EQ(l->values(), c.values) << how;
    EXPECT_EQ(l->offsets, c.offsets) << how;
    // Holds for sources without values too: header_only and bare_empty must still give a non-null
    // array on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l->array) % 64, 0u) << how;
  }
}

// The record declares a four-byte name whose third byte is zero. The expected key is "ab", yet the
// reader must still step over all four bytes to find the count 1 and the value 7.
std::string NamedWithZero() {
  std::string s = "HEADER";
  AppendInt(s, 4);
  s += std::string("ab\0c", 4);
  AppendInt(s, 1);
  s += Floats({7});
  return s;
}

// With a repeated name the later record sets the offset, while the values of both stay in the
// array. A bare source drops the bytes after its last whole float: five bytes give one value, ten
// give two. "HEADE" is one byte short of the marker, so it is read as bare data, one float from
// "HEAD".
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightsGoodTest,
    ::testing::Values(GoodCase{"two_records",
                               HeaderWeights({{"a", {1, 2, 3}}, {"b", {4, 5}}}),
                               {1, 2, 3, 4, 5},
                               {{"a", 0}, {"b", 3}}},
                      GoodCase{"repeated_name",
                               HeaderWeights({{"a", {1, 2, 3}}, {"a", {4, 5}}}),
                               {1, 2, 3, 4, 5},
                               {{"a", 3}}},
                      GoodCase{"zero_inside_name", NamedWithZero(), {7}, {{"ab", 0}}},
                      GoodCase{"empty_name_and_no_values",
                               HeaderWeights({{"", {}}, {"b", {2}}}),
                               {2},
                               {{"", 0}, {"b", 0}}},
                      GoodCase{"header_only", "HEADER", {}, {}},
                      GoodCase{"bare_five_bytes", Floats({1.5f}) + "x", {1.5f}, {}},
                      GoodCase{"bare_ten_bytes", Floats({1, 2}) + "zz", {1, 2}, {}},
                      GoodCase{"bare_header_prefix", "HEADE", {FloatOf("HEAD")}, {}},
                      GoodCase{"bare_empty", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The marker is matched by case. Six letters, four bytes of float and two more letters make 12
// bytes, hence a count of 3.
TEST(WeightsReaderTest, BareLowercaseHeaderIsData) {
  // "header" is not the marker: its 12 bytes are three floats.
  const std::string src = "header" + Floats({3}) + "ab";
  uint64_t count = 0;
  float* a = LoadWeightsFile2Mem(src, true, nullptr, &count);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::memcmp(a, src.data(), 12), 0);
  DestoryWeightsBuffer(a);
}

// Builds the marker, then the given integers, then zero bytes. With {0, 3} and 8 extra bytes, the
// record has an empty name and announces three floats, 12 bytes, of which only 8 are there.
std::string Malformed(std::initializer_list<int32_t> fields, size_t extra_bytes = 0) {
  std::string s = "HEADER";
  for (int32_t v : fields) AppendInt(s, v);
  s.append(extra_bytes, '\0');
  return s;
}

TEST(WeightsReaderTest, MalformedHeaderSourcesFail) {
  const std::string ok = HeaderWeights({{"a", {1, 2}}});
  std::string name_past_end = "HEADER";
  // Announces a 50-byte name but supplies three bytes.
  AppendInt(name_past_end, 50);
  name_past_end += "abc";
  struct Case {
    const char* what;
    std::string source;
  };
  // Each source breaks one step of the record walk. Malformed({1}, 3) has one byte of name and
  // then two of the count's four. INT32_MAX floats need more bytes than 32 bits can express. The
  // last two cases cut the six marker bytes off a second piece, so that a valid record is followed
  // directly by a bad one; the names already read from the first must not reach the caller's map.
  const Case cases[] = {
      {"negative_name_length", Malformed({-1, 0})},
      {"name_length_min", Malformed({INT32_MIN, 0})},
      {"name_past_end", name_past_end},
      {"oversized_name_length", Malformed({INT32_MAX, 0})},
      {"truncated_length", "HEADER" + std::string(2, '\0')},
      {"missing_count", Malformed({1}, 1)},
      {"truncated_count", Malformed({1}, 3)},
      {"negative_count", Malformed({0, -1})},
      {"count_past_end", Malformed({0, 3}, 8)},
      {"count_huge", Malformed({0, INT32_MAX})},
      {"trailing_bytes", ok + "xy"},
      {"good_then_bad", ok + std::string(Malformed({1, 0}), 6)},
      {"good_then_past_end", ok + Malformed({0, 1000}).substr(6)},
  };
  for (const Case& c : cases) {
    // The caller's map and count survive a refusal untouched.
    WeightOffsets offsets{{"keep", 7}};
    uint64_t count = 99;
    EXPECT_EQ(LoadWeightsFile2Mem(c.source, true, &offsets, &count), nullptr) << c.what;
    EXPECT_EQ(offsets, (WeightOffsets{{"keep", 7}})) << c.what;
    EXPECT_EQ(count, 99u) << c.what;
    TempFile f(c.source);
    EXPECT_EQ(LoadWeightsFile2Mem(f.path(), false, &offsets, &count), nullptr) << c.what;
    EXPECT_EQ(offsets, (WeightOffsets{{"keep", 7}})) << c.what;
    EXPECT_EQ(ParseWeightsFile(f.path(), &offsets), nullptr) << c.what;
  }
}

TEST(WeightsReaderTest, MapAndCountAreOptional) {
  const std::string src = HeaderWeights({{"a", {1, 2, 3}}});
  float* a = LoadWeightsFile2Mem(src, true, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[2], 3);
  DestoryWeightsBuffer(a);
  // A successful read adds its names to what the map already held.
  WeightOffsets offsets{{"keep", 7}, {"a", 9}};
  a = LoadWeightsFile2Mem(src, true, &offsets, nullptr);
  ASSERT_NE(a, nullptr);
  // The entry for "a" is overwritten, 9 becoming 0, and "keep" stays.
  EXPECT_EQ(offsets, (WeightOffsets{{"keep", 7}, {"a", 0}}));
  DestoryWeightsBuffer(a);
  // The bare form leaves the map alone.
  a = LoadWeightsFile2Mem(BareWeights({1, 2}), true, &offsets, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(offsets.size(), 2u);
  DestoryWeightsBuffer(a);
}

TEST(WeightsReaderTest, AllocationFailures) {
  const std::string src = HeaderWeights({{"a", {1, 2, 3}}});
  for (uint64_t fail_from : {0u, 1u}) {  // the source copy, then the array
    WeightOffsets offsets{{"keep", 7}};
    {
      // The inner braces end the failer before the comparison below, which builds a map of its
      // own.
      kivo_test::MallocFailer fail(fail_from);
      EXPECT_EQ(LoadWeightsFile2Mem(src, true, &offsets, nullptr), nullptr) << fail_from;
    }
    EXPECT_EQ(offsets, (WeightOffsets{{"keep", 7}}));
  }
  // The file is written before the failer starts, so the failure meets the reads and not the
  // setup.
  TempFile f(src);
  kivo_test::MallocFailer fail(0);
  EXPECT_EQ(LoadWeightsFile2Mem(f.path(), false, nullptr, nullptr), nullptr);
  std::string text = "old";
  EXPECT_FALSE(GetStructBuffer(f.path(), text));
  EXPECT_EQ(text, "old");
}

// Runs fn on another thread and fails (unblocking it by opening the FIFO for
// writing) when it does not return within a few seconds.
template <typename Fn>
void ExpectReturnsPromptly(const std::string& fifo, Fn fn, const char* what) {
  // The future of std::async waits for its thread when destroyed, so a call stuck on the FIFO
  // would hang the whole test unless it were released first.
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << what << " blocked on a FIFO without a writer";
    // Opening the write end lets a reader blocked in open continue, and closing it then gives that
    // reader end of file.
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }
  // get() joins the call, so whatever fn captured by reference is no longer in use when this
  // returns. fn reports true for a successful read, which is a failure here.
  EXPECT_FALSE(done.get()) << what;
}

TEST(WeightsReaderTest, NonRegularAndMissingFilesFail) {
  const std::string dir = ::testing::TempDir();
  const std::string fifo = dir + "/kivo_weights_fifo_" + std::to_string(getpid());
  // mkfifo fails if the path exists, so a leftover from an earlier process with the same id is
  // removed first.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir, std::string("/no/such/file"), std::string("")}) {
    WeightOffsets offsets{{"keep", 7}};
    ExpectReturnsPromptly(
        fifo, [&] { return LoadWeightsFile2Mem(path, false, &offsets, nullptr) != nullptr; },
        path.c_str());
    EXPECT_EQ(offsets.size(), 1u) << path;
    std::string text = "old";
    ExpectReturnsPromptly(
        fifo, [&] { return GetStructBuffer(path, text); }, path.c_str());
    EXPECT_EQ(text, "old") << path;
  }
  unlink(fifo.c_str());
}

TEST(WeightsReaderTest, FileOf2To31BytesFails) {
  // A sparse file: refused by its size before anything is read.
  TempFile f("HEADER");
  // 1 << 31 is 2147483648, one more than INT32_MAX; the shift is done in 64 bits because it would
  // not fit an int. truncate extends the file with a hole, so no such amount of data is written.
  ASSERT_EQ(truncate(f.path().c_str(), int64_t{1} << 31), 0);
  EXPECT_EQ(LoadWeightsFile2Mem(f.path(), false, nullptr, nullptr), nullptr);
  std::string text = "old";
  EXPECT_FALSE(GetStructBuffer(f.path(), text));
  EXPECT_EQ(text, "old");
}

TEST(WeightsReaderTest, UnreadableFileFails) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempFile f(HeaderWeights({{"a", {1}}}));
  ASSERT_EQ(chmod(f.path().c_str(), 0), 0);
  EXPECT_EQ(LoadWeightsFile2Mem(f.path(), false, nullptr, nullptr), nullptr);
  std::string text = "old";
  EXPECT_FALSE(GetStructBuffer(f.path(), text));
  EXPECT_EQ(text, "old");
}

TEST(StructBufferTest, ReadsWholeFiles) {
  // The explicit length of 29 keeps the zero byte and the "tail" line after it. The carriage
  // return must survive as well, so the file has to be read without newline translation.
  const std::string contents("0 x in(x) out(x) data\r\n\0tail\n", 29);
  TempFile f(contents);
  std::string text = "old";
  ASSERT_TRUE(GetStructBuffer(f.path(), text));
  EXPECT_EQ(text, contents);
  std::string via_public;
  ASSERT_TRUE(GetStructContent(f.path(), via_public));
  EXPECT_EQ(via_public, contents);

  TempFile empty("");
  // An empty file counts as a failure. What it leaves in text is not checked, hence the reset
  // before the missing file, which must leave text alone.
  text = "old";
  EXPECT_FALSE(GetStructBuffer(empty.path(), text));
  EXPECT_FALSE(GetStructBuffer("", text));
  text = "old";
  EXPECT_FALSE(GetStructBuffer("/no/such/file", text));
  EXPECT_EQ(text, "old");
}

TEST(DestroyWeightsTest, ReleasesEveryArray) {
  // Releasing null must do nothing; Loaded relies on this after a failed load.
  DestoryWeightsBuffer(static_cast<float*>(nullptr));
  TempFile f(HeaderWeights({{"a", {1, 2}}}));
  WeightOffsets offsets;
  // The null in the middle checks that the release goes on to the entries after it.
  std::vector<float*> list{ParseWeightsFile(f.path(), &offsets), nullptr,
                           LoadWeightsFile2Mem(BareWeights({3}), true, nullptr, nullptr)};
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(offsets, (WeightOffsets{{"a", 0}}));
  EXPECT_EQ(list[0][1], 2);
  ASSERT_NE(list[2], nullptr);
  DestoryWeightsBuf(list);     // the leak checker sees anything left
  EXPECT_EQ(list.size(), 3u);  // entries are not reset
  // Only the pointer value is compared. The entries now dangle and must not be read or released
  // again.
  EXPECT_NE(list[0], nullptr);
}

}  // namespace
}  // namespace kivo
