#include "cmd/agent/instance_lock.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "os/file_access.h"
#include "os/proctools.h"
#include "paths/paths.h"

namespace cmdagent {

const base::Error ErrAlreadyRunning("another instance of the agent is already running");

namespace {

// Attempts before giving up on a lock file that keeps changing under us.
constexpr int kAttempts = 4;

base::Status LockFileExclusive(os::LockFile& f) { return f.TryLockExclusive(kLockOffset, kLockLength); }

base::Status UnlockFile(os::LockFile& f) { return f.Unlock(kLockOffset, kLockLength); }

base::Status WritePID(os::LockFile& f) {
  if (auto st = f.Truncate(0); !st) return base::FailWrap(st.error(), "empty lock file");
  if (auto st = f.Seek(0); !st) return base::FailWrap(st.error(), "rewind lock file");
  if (auto st = f.Write(fmt::format("{}\n", os::SelfPid())); !st) return base::FailWrap(st.error(), "write PID");
  if (auto st = f.Sync(); !st) return base::FailWrap(st.error(), "flush lock file");
  return base::Ok();
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// What a replacement attempt came to.
struct Replaced {
  std::unique_ptr<os::LockFile> file;  // null: another agent replaced it first; start over
};

// Puts a new private file, already locked, in place of the object `expected`
// at `path` in one step, so that whoever holds or may later lock the old
// one (another local user who could open it while it was open to others)
// has nothing to do with the new one. `held`, when not null, is our lock on
// the old file. When another agent replaced the file in the meantime, its
// file is put back and the result holds no file.
base::Result<Replaced> ReplaceLockFile(const std::string& path, const os::FileID& expected, os::LockFile* held) {
  auto fresh = os::LockFile::CreateBeside(path, 0600);
  if (!fresh) return base::FailWrap(fresh.error(), "create a private lock file");
  std::unique_ptr<os::LockFile> f = std::move(*fresh);
  auto discard = [&] {
    RemoveQuietly(f->Path());
    f->Close();
  };
  if (auto st = LockFileExclusive(*f); !st) {
    discard();
    return base::FailWrap(st.error(), "lock the private lock file");
  }
  auto former = f->ExchangeWith(path);
  if (!former) {
    if (!former.error().Is(os::ErrExchangeUnsupported) || held == nullptr) {
      discard();
      return base::FailWrap(former.error(), "put the private lock file in place");
    }
    // We hold the old file's lock, so no other agent can be replacing it:
    // a plain rename is safe.
    if (auto st = f->RenameTo(path); !st) {
      discard();
      return base::FailWrap(st.error(), "put the private lock file in place");
    }
    return Replaced{std::move(f)};
  }
  auto moved = os::GetLinkAccess(*former);
  if (!moved || moved->id != expected) {
    // Not the file we looked at: another agent replaced it first. Give its
    // file its name back and let the caller start over.
    auto back = f->ExchangeWith(*former);
    discard();
    if (!back) return base::FailWrap(back.error(), "restore the lock file of another agent");
    return Replaced{};
  }
  RemoveQuietly(*former);
  return Replaced{std::move(f)};
}

// Removes private lock files that a start killed in the middle of a
// replacement left under a temporary name; one still locked is in use.
void RemoveStaleReplacements(const std::string& path) {
  const std::string prefix = "." + base::Base(path) + ".tmp";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base::Dir(path), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto link = os::GetLinkAccess(e.path().string());
    if (!link || link->kind != os::FileAccess::Kind::kFile) continue;
    auto f = os::LockFile::Open(e.path().string(), 0600);
    if (f && LockFileExclusive(**f)) RemoveQuietly(e.path().string());
  }
}

// The lock is ours: write the PID and hand it over.
base::Result<std::unique_ptr<InstanceLock>> Finish(const std::string& path, std::unique_ptr<os::LockFile> f,
                                                   std::vector<std::string> notes) {
  if (auto st = WritePID(*f); !st) {
    (void)UnlockFile(*f);
    return base::FailWrap(st.error(), "instance lock {}", path);
  }
  RemoveStaleReplacements(path);
  return std::make_unique<InstanceLock>(path, std::move(f), std::move(notes));
}

}  // namespace

void InstanceLock::Release() {
  if (!file_) return;
  (void)UnlockFile(*file_);
  file_->Close();
  file_.reset();
}

base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock() {
  const std::string path = paths::LockFile();
  const std::string dir = base::Dir(path);
  std::vector<std::string> notes;
  auto dir_tightened = os::EnsurePrivateDir(dir);
  if (!dir_tightened) {
    return base::FailWrap(dir_tightened.error(), "instance lock {}: the lock directory cannot be made private", path);
  }
  if (*dir_tightened) notes.push_back(fmt::format("the lock directory {} was open to other users; made it private", dir));

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Something else than a plain file (a link, say) is never an agent's
    // lock file: replace it without opening it.
    if (auto link = os::GetLinkAccess(path); link && link->kind != os::FileAccess::Kind::kFile) {
      auto r = ReplaceLockFile(path, link->id, nullptr);
      if (!r) return base::FailWrap(r.error(), "instance lock {}: replace what is in its place", path);
      if (!r->file) continue;
      notes.push_back(fmt::format("the lock file {} was not a plain file; replaced it", path));
      return Finish(path, std::move(r->file), std::move(notes));
    }

    auto file = os::LockFile::Open(path, 0600);
    if (!file) return base::FailWrap(file.error(), "instance lock {}", path);
    std::unique_ptr<os::LockFile> f = std::move(*file);
    auto access = f->Access();
    if (!access) return base::FailWrap(access.error(), "instance lock {}", path);
    const bool private_file = access->kind == os::FileAccess::Kind::kFile && access->PrivateToCurrentUser();

    auto locked = LockFileExclusive(*f);
    if (!locked && !locked.error().Is(os::ErrLockViolation)) {
      return base::FailWrap(locked.error(), "instance lock {}", path);
    }
    bool held = bool(locked);
    if (!held) {
      auto holder = f->Holder(kLockOffset, kLockLength);
      if (!holder) return base::FailWrap(holder.error(), "instance lock {}", path);
      // An agent holds the byte exclusively; a shared lock is never an
      // agent's: someone who could read the file is in the way.
      if (*holder == os::LockHolder::kExclusive) return base::Fail(ErrAlreadyRunning);
      if (*holder == os::LockHolder::kNone) continue;  // released meanwhile
    }
    if (held && private_file) return Finish(path, std::move(f), std::move(notes));

    // A lock file that other users could open (left by an earlier version)
    // or that one of them holds: a private one takes its place.
    auto r = ReplaceLockFile(path, access->id, held ? f.get() : nullptr);
    if (!r) return base::FailWrap(r.error(), "instance lock {}: replace the lock file ({})", path, access->Describe());
    if (!r->file) continue;
    notes.push_back(fmt::format("the lock file {} ({}{}) was open to other users; replaced it with a private one",
                                path, access->Describe(), held ? "" : ", locked by another user's process"));
    return Finish(path, std::move(r->file), std::move(notes));
  }
  return base::Failf("instance lock {}: the lock file keeps changing", path);
}

}  // namespace cmdagent
