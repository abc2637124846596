/*
 * Stands in for a clipboard backend, with all state kept in FakeClipboard behind one mutex. Each
 * Session handed out by try_open works on that state through a reference to its owner. Only one
 * session exists at a time, and the clipboard counts as open until that session is destroyed. Test
 * hooks inject held opens, failed queries, unreadable or refused formats and blocked writes, and
 * counters record attempts, opens, writes and change-count reads. put and replace both clear the
 * content, bump the change counter and notify subscribers after the mutex is released.
 */
#include "fake_clipboard.hpp"

namespace quillane::fakes {

class FakeClipboard::Session final : public platform::ClipboardSession {
public:
    // Holds a reference, so the FakeClipboard must outlive every session it opened.
    explicit Session(FakeClipboard& owner) : owner_(owner) {}

    // Destroying the session is what closes the clipboard and lets the next try_open succeed.
    ~Session() override {
        const std::lock_guard lock(owner_.mutex_);
        owner_.open_ = false;
    }

    Result<bool> offers(Format format) override {
        const std::lock_guard lock(owner_.mutex_);
        // fail_queries(2) makes two offers calls fail and the third answer normally.
        if (owner_.failing_queries_ > 0) {
            --owner_.failing_queries_;
            return fail("the clipboard did not answer");
        }
        return owner_.content_.contains(format);
    }

    Result<platform::Bytes> read(Format format) override {
        const std::lock_guard lock(owner_.mutex_);
        const auto it = owner_.content_.find(format);
        if (it == owner_.content_.end()) return fail("format not offered");
        // Presence is checked first, so an unreadable format that is not offered reports "format
        // not offered".
        if (owner_.unreadable_.contains(format)) return fail("format data unreadable");
        return it->second;
    }

    Status replace(std::span<const platform::ClipboardEntry> entries) override {
        Status done = place(entries);
        // Listeners are told after place has released the mutex, even when the write failed.
        owner_.listeners_.notify();
        return done;
    }

private:
    Status place(std::span<const platform::ClipboardEntry> entries) {
        std::unique_lock lock(owner_.mutex_);
        // The count rises before the wait so a test can poll writes_waiting() to see replace
        // blocked. The wait releases the mutex while the session stays open.
        ++owner_.writes_waiting_;
        owner_.writes_released_.wait(lock, [&] { return !owner_.writes_held_; });
        --owner_.writes_waiting_;
        ++owner_.writes_;
        // Content is cleared and the counter bumped before placing: entries {A, refused B, C}
        // leave only A.
        owner_.content_.clear();
        ++owner_.counter_;
        for (const auto& entry : entries) {
            if (owner_.refused_.contains(entry.format)) return fail("the system refused the data");
            owner_.content_[entry.format] = entry.data;
        }
        return {};
    }

    FakeClipboard& owner_;
};

void FakeClipboard::put(std::vector<platform::ClipboardEntry> entries) {
    {
        const std::lock_guard lock(mutex_);
        content_.clear();
        for (auto& entry : entries) content_[entry.format] = std::move(entry.data);
        ++counter_;
    }
    listeners_.notify();
}

void FakeClipboard::put(Format format, platform::Bytes data) {
    std::vector<platform::ClipboardEntry> entries;
    entries.push_back({format, std::move(data)});
    put(std::move(entries));
}

// An empty put: no formats remain, the counter is bumped and listeners are told.
void FakeClipboard::clear() { put(std::vector<platform::ClipboardEntry>{}); }

std::optional<platform::Bytes> FakeClipboard::data(Format format) const {
    const std::lock_guard lock(mutex_);
    const auto it = content_.find(format);
    if (it == content_.end()) return std::nullopt;
    return it->second;
}

std::set<FakeClipboard::Format> FakeClipboard::formats() const {
    const std::lock_guard lock(mutex_);
    std::set<Format> out;
    for (const auto& [format, bytes] : content_) out.insert(format);
    return out;
}

void FakeClipboard::hold_writes() {
    const std::lock_guard lock(mutex_);
    writes_held_ = true;
}

void FakeClipboard::release_writes() {
    {
        const std::lock_guard lock(mutex_);
        writes_held_ = false;
    }
    // Wakes every blocked replace after unlocking; each rechecks writes_held_ before going on.
    writes_released_.notify_all();
}

int FakeClipboard::writes_waiting() const {
    const std::lock_guard lock(mutex_);
    return writes_waiting_;
}

void FakeClipboard::hold_for_attempts(int attempts) {
    const std::lock_guard lock(mutex_);
    held_attempts_ = attempts;
}

void FakeClipboard::fail_reads_of(Format format) {
    const std::lock_guard lock(mutex_);
    unreadable_.insert(format);
}

void FakeClipboard::allow_reads_of(Format format) {
    const std::lock_guard lock(mutex_);
    unreadable_.erase(format);
}

void FakeClipboard::fail_queries(int queries) {
    const std::lock_guard lock(mutex_);
    failing_queries_ = queries;
}

void FakeClipboard::refuse_writes_of(Format format) {
    const std::lock_guard lock(mutex_);
    refused_.insert(format);
}

void FakeClipboard::drop_change_counter() {
    const std::lock_guard lock(mutex_);
    has_counter_ = false;
}

int FakeClipboard::open_attempts() const {
    const std::lock_guard lock(mutex_);
    return open_attempts_;
}

int FakeClipboard::opens() const {
    const std::lock_guard lock(mutex_);
    return opens_;
}

int FakeClipboard::writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
}

bool FakeClipboard::is_open() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

std::unique_ptr<platform::ClipboardSession> FakeClipboard::try_open() {
    const std::lock_guard lock(mutex_);
    ++open_attempts_;
    // Held attempts are used up before open_ is checked, even when no session exists.
    // hold_for_attempts(1) fails the next call, and the one after opens if the clipboard is free.
    if (held_attempts_ > 0) {
        --held_attempts_;
        return nullptr;
    }
    if (open_) return nullptr;
    open_ = true;
    ++opens_;
    return std::make_unique<Session>(*this);
}

std::optional<std::uint64_t> FakeClipboard::change_count() {
    const std::lock_guard lock(mutex_);
    // Counted even when the counter has been dropped.
    ++change_count_reads_;
    if (!has_counter_) return std::nullopt;
    return counter_;
}

std::shared_ptr<void> FakeClipboard::subscribe_changes(std::function<void()> on_change) {
    {
        const std::lock_guard lock(mutex_);
        // Without a counter no listener is registered and the caller gets a null handle.
        if (!has_counter_) return nullptr;
    }
    return listeners_.subscribe(std::move(on_change));
}

int FakeClipboard::change_count_reads() const {
    const std::lock_guard lock(mutex_);
    return change_count_reads_;
}

}  // namespace quillane::fakes
