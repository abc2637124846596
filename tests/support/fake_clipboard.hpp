#pragma once
// An in-memory clipboard for tests: holds formats, admits one opener at a
// time, can be held by another party for a number of open attempts, can
// refuse reads or writes of a format, and counts what happened to it.
// Thread-safe.

#include "platform/clipboard_backend.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace quillane::fakes {

class FakeClipboard final : public platform::ClipboardBackend {
public:
    using Format = platform::ClipboardFormat;

    // Another program replaces the content (bumps the change counter).
    void put(std::vector<platform::ClipboardEntry> entries);
    void put(Format format, platform::Bytes data);
    void clear();

    std::optional<platform::Bytes> data(Format format) const;
    std::set<Format> formats() const;

    // The next `attempts` calls of try_open fail as if another party held the clipboard.
    void hold_for_attempts(int attempts);
    // Reads of the format fail although offers() reports it, until allowed again.
    void fail_reads_of(Format format);
    void allow_reads_of(Format format);
    // The next `queries` calls of offers() fail, as when the clipboard cannot be asked.
    void fail_queries(int queries);
    // replace() refuses the format: entries before it stay placed, as on Windows.
    void refuse_writes_of(Format format);
    // replace() waits, with the clipboard open, until release_writes(): an
    // owner that takes its time. writes_waiting() counts the waiting ones.
    void hold_writes();
    void release_writes();
    int writes_waiting() const;
    // Makes change_count() report nothing, like a platform without a counter.
    void drop_change_counter();

    int open_attempts() const;  // every try_open call
    int opens() const;          // the successful ones
    int writes() const;         // replace() calls, successful or not
    bool is_open() const;

    std::unique_ptr<platform::ClipboardSession> try_open() override;
    std::optional<std::uint64_t> change_count() override;
    // Tells changes as they happen, unless drop_change_counter was called.
    std::shared_ptr<void> subscribe_changes(std::function<void()> on_change) override;
    int change_count_reads() const;  // change_count calls

private:
    class Session;

    mutable std::mutex mutex_;
    std::map<Format, platform::Bytes> content_;
    std::set<Format> unreadable_;
    std::set<Format> refused_;
    int held_attempts_ = 0;
    int failing_queries_ = 0;
    bool open_ = false;
    bool has_counter_ = true;
    bool writes_held_ = false;
    int writes_waiting_ = 0;
    std::condition_variable writes_released_;
    std::uint64_t counter_ = 0;
    int open_attempts_ = 0;
    int opens_ = 0;
    int writes_ = 0;
    int change_count_reads_ = 0;
    platform::ChangeListeners listeners_;
};

}  // namespace quillane::fakes
