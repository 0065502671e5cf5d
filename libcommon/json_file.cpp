/*
 * Reads whole files, saves files by way of a temporary neighbour, and turns JSON values into text
 * and back. Both save forms run the same sequence of create, write, sync, close and rename, since
 * the string form only wraps its data in a body that sends one chunk. A process-wide fault hook,
 * held in an atomic pointer, is asked before the create, the write attempts, the sync and the
 * rename. The JSON file functions chain these parts: dump then save, or read then parse.
 */
#include "libcommon/json_file.h"

#include <atomic>
#include <cmath>

#include "libcommon/paths.h"
#include "libcommon/platform/file.h"
#include "libcommon/platform/io.h"

namespace common {

Result<std::string> ReadFile(const std::string& path) {
  Result<int> opened = platform::OpenForReading(path, "open " + path);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  std::string out;
  char buf[65536];
  for (;;) {
    const platform::IoResult n = platform::Read(fd, buf, sizeof buf);
    // An interrupted read is repeated. Short reads are fine too, because only a completed read of
    // zero bytes ends the loop.
    if (n.state == platform::IoState::kInterrupted) continue;
    if (!n.done()) {
      (void)platform::Close(fd);
      return n.error.ToError("read " + path);
    }
    if (n.count == 0) break;
    out.append(buf, n.count);
  }
  (void)platform::Close(fd);
  return out;
}

namespace {

std::atomic<WriteFault> g_writeFault{nullptr};

// The injected errno for `step`, else 0.
int injected(WriteStep step, const std::string& path) {
  // Loaded once into a local, so a hook cleared by another thread cannot turn null between the
  // test and the call.
  WriteFault f = g_writeFault.load();
  return f != nullptr ? f(step, path) : 0;
}

}  // namespace

void SetWriteFaultForTesting(WriteFault fault) {
  g_writeFault.store(fault);
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  // The lambda holds only a view of the data, which is enough because the save finishes before
  // this call returns.
  return WriteFileAtomicWith(path, [data](const ChunkSink& sink) { return sink(data); });
}

Status WriteFileAtomicWith(const std::string& path,
                           const std::function<Status(const ChunkSink&)>& body,
                           const AtomicWriteOptions& options) {
  if (options.make_dirs) {
    auto slash = path.rfind('/');
    // "f.json" names no folder and "/f.json" sits in the root, so neither needs one made;
    // "/d/e/f.json" makes "/d/e".
    if (slash != std::string::npos && slash > 0) {
      Status st = MakeDirs(path.substr(0, slash));
      if (!st.ok()) return st;
    }
  }
  // The same folder as the target, so the rename stays within one file system.
  const std::string tmp = path + ".tmp";
  // What a failure says: the step and the temporary file, or the bare step
  // name (sync and close are then told apart from the write).
  auto said = [&](WriteStep step, bool closing = false) {
    if (!options.name_tmp) {
      switch (step) {
        case WriteStep::kCreate:
          return std::string("create");
        case WriteStep::kWrite:
          return std::string("write");
        case WriteStep::kSync:
          return std::string(closing ? "close" : "fsync");
        case WriteStep::kRename:
          return std::string("rename");
      }
    }
    const char* what = step == WriteStep::kCreate   ? "create "
                       : step == WriteStep::kRename ? "rename "
                                                    : "write ";
    return what + tmp;
  };
  // Failures up to the create return directly and not through `fail`: there is no open descriptor
  // yet to close.
  if (int e = injected(WriteStep::kCreate, path))
    return Error::FromErrno(e, said(WriteStep::kCreate));
  Result<int> created = platform::CreateForWriting(tmp, options.mode, said(WriteStep::kCreate));
  if (!created.ok()) return created.error();
  int fd = *created;
  // Every failure from here on removes the half-written temporary file; the
  // old file is only ever replaced by the final rename.
  auto fail = [&](Error err) {
    // `fd` is -1 once the file has been closed, so a failure after that only removes the temporary
    // file.
    if (fd >= 0) (void)platform::Close(fd);
    (void)platform::RemoveFile(tmp, tmp);
    return err;
  };
  const ChunkSink sink = [&](std::string_view chunk) -> Status {
    // A write may take only part of the chunk: if 4 of 10 bytes go out, the remaining 6 are
    // offered next. An empty chunk succeeds without a write.
    while (!chunk.empty()) {
      if (int e = injected(WriteStep::kWrite, path))
        return Error::FromErrno(e, said(WriteStep::kWrite));
      const platform::IoResult n = platform::Write(fd, chunk);
      if (n.state == platform::IoState::kInterrupted) continue;
      if (!n.done()) return n.error.ToError(said(WriteStep::kWrite));
      chunk.remove_prefix(n.count);
    }
    return OkStatus();
  };
  if (Status st = body(sink); !st.ok()) return fail(st.error());
  if (int e = injected(WriteStep::kSync, path))
    return fail(Error::FromErrno(e, said(WriteStep::kSync)));
  // On disk before the rename, so a power cut never leaves a short file
  // under the final name.
  if (Status st = platform::SyncFile(fd, said(WriteStep::kSync)); !st.ok()) {
    return fail(st.error());
  }
  const std::optional<platform::SysError> closed = platform::Close(fd);
  // Cleared before the close result is looked at, so `fail` cannot close the same number twice; by
  // then another thread may have been given it.
  fd = -1;
  // A failed close may have lost data: the old file stays then.
  if (closed) return fail(closed->ToError(said(WriteStep::kSync, true)));
  if (int e = injected(WriteStep::kRename, path)) {
    return fail(Error::FromErrno(e, said(WriteStep::kRename)));
  }
  if (Status st = platform::RenameFile(tmp, path, said(WriteStep::kRename)); !st.ok()) {
    return fail(st.error());
  }
  return OkStatus();
}

std::string DumpJson(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status WriteJsonFile(const std::string& path, const nlohmann::ordered_json& j) {
  return WriteFileAtomic(path, DumpJson(j, 2));
}

Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value, which the next line turns into
  // an error.
  auto j = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON", ErrorKind::kParse);
  return j;
}

Result<nlohmann::ordered_json> ReadJsonFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  auto j = ParseJson(*text);
  // Only the parse error needs the path added; the errors of ReadFile carry it already.
  if (!j.ok()) return j.error().Wrap("decode " + path);
  return j;
}

nlohmann::ordered_json JsonNumber(double v) {
  // Doubles hold whole numbers exactly up to 2^53, about 9.007e15, so the cast below this limit
  // loses nothing: 100.0 becomes 100, while 2.5 and 9.0e15 stay floats. NaN and infinities must
  // not reach the cast, which is undefined for them.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace common
