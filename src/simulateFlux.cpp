#include "simulateFlux.hpp"

AcqStatus simulateFlux(int inputFd, int stopFd, LiveStatus* liveStatus) {
    AcqInput source;
    source.fd = inputFd;
    return acquire(source, stopFd, liveStatus);
}

std::string convertIntegerToChar(int n) {
    int digits = n < 0 ? 0 : 1; // 0 is written "0"; a negative n, outside the domain, gives ""
    for (int rest = n / 10; rest > 0; rest /= 10) {
        ++digits;
    }
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, n /= 10) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
    }
    return text;
}
