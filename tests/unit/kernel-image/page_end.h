#pragma once
// Test bytes placed so that the last one ends a readable page: the next page
// is inaccessible, so code that reads one byte past them crashes the test.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

class PageEnd {
public:
    explicit PageEnd(const std::vector<uint8_t>& bytes)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        readable_ = (bytes.size() + page - 1) / page * page + page;
        size_ = readable_ + page;
        base_ = static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + readable_, page, PROT_NONE);
        data_ = base_ + readable_ - bytes.size();
        memcpy(data_, bytes.data(), bytes.size());
    }
    ~PageEnd() { munmap(base_, size_); }
    void* data() const { return data_; }

private:
    size_t readable_;
    size_t size_;
    uint8_t* base_;
    uint8_t* data_;
};

