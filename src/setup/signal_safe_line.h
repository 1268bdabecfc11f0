#pragma once

// A line built and written with no allocation, no lock and no stdio, for the texts a signal
// handler writes (the setup log's last line, the report's result): a fixed buffer that cuts what
// does not fit, decimal numbers, and a write that goes on after a short write.

#include <unistd.h>

#include <cstddef>

template <size_t Size>
class SignalSafeLine {
  public:
    // Appends the text, or as much of it as fits; a null text appends nothing.
    void Put(const char* text) {
        for (; text != nullptr && *text != '\0'; ++text) Put(*text);
    }

    void Put(char c) {
        if (at_ < Size) text_[at_++] = c;
    }

    // Appends the decimal digits of the value, with leading zeros up to the width.
    void PutNumber(unsigned long value, int width = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < 20);
        while (count < width && count < static_cast<int>(sizeof digits)) digits[count++] = '0';
        while (count > 0) Put(digits[--count]);
    }

    // Writes the line to the descriptor; stops at the first failed write.
    void WriteTo(int fd) const {
        for (size_t written = 0; written < at_;) {
            const ssize_t n = ::write(fd, text_ + written, at_ - written);
            if (n <= 0) return;
            written += static_cast<size_t>(n);
        }
    }

  private:
    char text_[Size];
    size_t at_ = 0;
};
