// Weights files and buffers ("HEADER" records or a bare float32 array) and
// the whole-file reader for descriptions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "runtime/common.h"
#include "runtime/graph.h"

namespace kivo {
namespace {

constexpr uint64_t kMaxSourceBytes = 0x7FFFFFFFull;  // sizes must fit int32

// Reads a regular file whole into a new block of size + 1 bytes; pipes,
// directories and unreadable files fail. The file is opened without blocking
// so that a FIFO with no writer fails at once instead of hanging the caller.
char* ReadWholeFile(const std::string& path, uint64_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxSourceBytes) {
    close(fd);
    return nullptr;
  }
  const uint64_t n = static_cast<uint64_t>(st.st_size);
  char* buf = static_cast<char*>(mm_malloc(n + 1, 64));
  if (!buf) {
    close(fd);
    return nullptr;
  }
  uint64_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  close(fd);
  if (got != n) {
    mm_free(buf);
    return nullptr;
  }
  buf[n] = 0;
  *size = n;
  return buf;
}

bool ReadInt32(const char* src, uint64_t size, uint64_t pos, int32_t* v) {
  if (pos > size || size - pos < 4) return false;
  std::memcpy(v, src + pos, 4);
  return true;
}

// Walks the records of a "HEADER" source; every length is checked against
// the source, so a malformed source is refused instead of read past.
bool ScanRecords(const char* src, uint64_t size, WeightOffsets* offsets, uint64_t* total) {
  uint64_t pos = 6, sum = 0;
  while (pos < size) {
    int32_t len, count;
    if (!ReadInt32(src, size, pos, &len) || len < 0) return false;
    pos += 4;
    if (size - pos < static_cast<uint64_t>(len)) return false;
    const char* name = src + pos;
    const size_t name_len = strnlen(name, static_cast<size_t>(len));
    pos += static_cast<uint64_t>(len);
    if (!ReadInt32(src, size, pos, &count) || count < 0) return false;
    pos += 4;
    const uint64_t bytes = static_cast<uint64_t>(count) * 4;
    if (size - pos < bytes) return false;
    if (offsets) (*offsets)[std::string(name, name_len)] = sum;
    sum += static_cast<uint64_t>(count);
    if (sum > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    pos += bytes;
  }
  *total = sum;
  return true;
}

}  // namespace

float* LoadWeightsFile2Mem(const std::string& source, bool is_buffer, WeightOffsets* offsets,
                           uint64_t* count) {
  uint64_t size = 0;
  char* src = nullptr;
  if (is_buffer) {
    size = source.size();
    if (size > kMaxSourceBytes) return nullptr;
    src = static_cast<char*>(mm_malloc(size + 1, 64));
    if (!src) return nullptr;
    std::memcpy(src, source.data(), size);
    src[size] = 0;
  } else {
    src = ReadWholeFile(source, &size);
    if (!src) return nullptr;
  }

  if (size >= 6 && std::memcmp(src, "HEADER", 6) == 0) {
    // First pass into a local map, so the caller's map is untouched on failure.
    WeightOffsets local;
    uint64_t total = 0;
    if (!ScanRecords(src, size, &local, &total)) {
      mm_free(src);
      return nullptr;
    }
    float* array = static_cast<float*>(mm_malloc(total * sizeof(float), 64));
    if (!array) {
      mm_free(src);
      return nullptr;
    }
    uint64_t pos = 6, copied = 0;
    while (pos < size) {
      int32_t len, n;
      std::memcpy(&len, src + pos, 4);
      pos += 4 + static_cast<uint64_t>(len);
      std::memcpy(&n, src + pos, 4);
      pos += 4;
      std::memcpy(array + copied, src + pos, static_cast<uint64_t>(n) * 4);
      copied += static_cast<uint64_t>(n);
      pos += static_cast<uint64_t>(n) * 4;
    }
    mm_free(src);
    if (offsets)
      for (const auto& e : local) (*offsets)[e.first] = e.second;
    if (count) *count = total;
    return array;
  }
  if (count) *count = size / 4;
  return reinterpret_cast<float*>(src);
}

bool GetStructBuffer(std::string path, std::string& text) {
  if (path.empty()) return false;
  uint64_t size = 0;
  char* buf = ReadWholeFile(path, &size);
  if (!buf) return false;
  text.assign(buf, size);
  mm_free(buf);
  return !text.empty();
}

void DestoryWeightsBuffer(float* buffer) {
  mm_free(buffer);
}

void DestoryWeightsBuffer(std::vector<float*>& buffers) {
  for (float* b : buffers)
    if (b) mm_free(b);
}

}  // namespace kivo
