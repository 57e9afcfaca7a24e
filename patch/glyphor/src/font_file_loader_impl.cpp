// The in-memory font files: the registry of keys, the counted streams and their reads.
#include "font_file_loader_impl.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYSTEM_H

#include <cstring>
#include <map>
#include <mutex>

namespace glyphor {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, BytesFontStream*> streams;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<std::uint64_t> g_next_key{0};

}  // namespace

StreamRef BytesFontStream::create(SharedBytes data) {
    const std::uint64_t key = g_next_key.fetch_add(1);
    auto* stream = new BytesFontStream(std::move(data), key);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.streams[key] = stream;
    }
    return StreamRef(stream);
}

StreamRef BytesFontStream::lookup(std::uint64_t key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.streams.find(key);
    if (it == r.streams.end()) return {};
    // The final release also takes the registry lock, so a stream found here still has a
    // reference and cannot be freed before this one is added.
    it->second->add_ref();
    return StreamRef(it->second);
}

void BytesFontStream::release() {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (count_.fetch_sub(1) != 1) return;
        r.streams.erase(key_);
    }
    delete this;
}

std::uint64_t next_bytes_key() {
    return g_next_key.load();
}

std::expected<StreamRef, Error> stream_from_key(std::uint64_t key) {
    StreamRef found = BytesFontStream::lookup(key);
    if (!found) {
        return std::unexpected(
            Error{Error::Kind::UnknownKey,
                  "font bytes key " + std::to_string(key) + " is not registered"});
    }
    return found;
}

StreamRef::StreamRef(const StreamRef& other) : stream_(other.stream_) {
    if (stream_ != nullptr) stream_->add_ref();
}

StreamRef::StreamRef(StreamRef&& other) noexcept : stream_(other.stream_) {
    other.stream_ = nullptr;
}

StreamRef& StreamRef::operator=(StreamRef other) noexcept {
    std::swap(stream_, other.stream_);
    return *this;
}

StreamRef::~StreamRef() {
    if (stream_ != nullptr) stream_->release();
}

std::uint64_t StreamRef::key() const {
    return stream_ != nullptr ? stream_->key() : 0;
}

std::uint64_t StreamRef::use_count() const {
    return stream_ != nullptr ? stream_->use_count() : 0;
}

std::expected<std::span<const std::uint8_t>, Error> StreamRef::read_fragment(
    std::uint64_t offset, std::uint64_t size) const {
    const auto& data = stream_->data();
    const std::uint64_t length = data.size();
    // offset + size could wrap; compare against what is left after the offset instead.
    if (offset > length || size > length - offset) {
        return std::unexpected(
            Error{Error::Kind::InvalidArgument, "fragment " + std::to_string(offset) + "+" +
                                                    std::to_string(size) + " beyond " +
                                                    std::to_string(length) + " bytes"});
    }
    return std::span<const std::uint8_t>(data.data() + offset, size);
}

std::uint64_t StreamRef::file_size() const {
    return stream_->data().size();
}

std::expected<std::uint64_t, Error> StreamRef::last_write_time() const {
    return std::unexpected(
        Error{Error::Kind::NotImplemented, "in-memory font bytes have no last write time"});
}

namespace {

// The stream record first, so that FreeType's pointer to it is the holder's address.
struct StreamHolder {
    FT_StreamRec rec;
    StreamRef ref;
};

// FreeType's read callback: a count of 0 is a seek, answered 0 for success; a read answers the
// bytes copied, 0 for a fragment outside the data.
unsigned long read_stream(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                          unsigned long count) {
    const auto* holder = reinterpret_cast<const StreamHolder*>(stream);
    auto fragment = holder->ref.read_fragment(offset, count);
    if (count == 0) return fragment ? 0 : 1;
    if (!fragment) return 0;
    std::memcpy(buffer, fragment->data(), fragment->size());
    return count;
}

void close_stream(FT_Stream stream) {
    delete reinterpret_cast<StreamHolder*>(stream);
}

}  // namespace

FT_Stream make_freetype_stream(const StreamRef& ref) {
    auto* holder = new StreamHolder{};
    holder->ref = ref;
    holder->rec.size = ref.file_size();
    holder->rec.read = &read_stream;
    holder->rec.close = &close_stream;
    return &holder->rec;
}

}  // namespace glyphor
