#pragma once
// A list of byte strings kept in one buffer, with the end of each: what a
// request's list of paths or identifiers costs in memory is its bytes and
// four more per entry, not a string object (and its heap block) each.
// A value type; not for sharing between threads while it changes.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class TextList {
public:
    TextList() = default;
    TextList(std::initializer_list<std::string_view> texts) {
        for (const auto text : texts) Add(text);
    }
    TextList(const std::vector<std::string>& texts) {  // NOLINT: implicit, for callers that hold strings
        for (const auto& text : texts) Add(text);
    }

    void Add(std::string_view text) {
        bytes_.append(text);
        ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    }
    std::size_t Size() const { return ends_.size(); }
    bool Empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    std::vector<std::string> Strings() const {
        std::vector<std::string> texts;
        texts.reserve(Size());
        for (std::size_t i = 0; i < Size(); ++i) texts.emplace_back((*this)[i]);
        return texts;
    }

    class Iterator {
    public:
        Iterator(const TextList& list, std::size_t at) : list_(&list), at_(at) {}
        std::string_view operator*() const { return (*list_)[at_]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        const TextList* list_;
        std::size_t at_;
    };
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, Size()); }

private:
    // A request body is at most a few megabytes: 32-bit ends suffice.
    std::string bytes_;
    std::vector<std::uint32_t> ends_;
};

}  // namespace util
