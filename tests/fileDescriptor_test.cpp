/*
 * Checks ownership of a descriptor as it is moved, replaced and released, then which error a
 * caller sees when writing or closing fails. Ownership shows in fd, where -1 means nothing is
 * held, and fcntl with F_GETFD tells whether the kernel still has the number open. Each failure is
 * provoked separately, with errno set beforehand so that its final value shows which step left it.
 */
#include "fileDescriptor.hpp"

#include "testUtil.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace {

using testUtil::readFile;

TEST(FileDescriptor, DescriptorMovesAndReleases) {
    FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(first.fd, 0);
    const int fd = first.fd;
    FileDescriptor second(std::move(first));
    EXPECT_EQ(first.fd, -1);
    EXPECT_EQ(second.fd, fd);

    // Taking another closes the one held.
    FileDescriptor third(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(third.fd, 0);
    const int replaced = third.fd;
    third = std::move(second);
    EXPECT_EQ(third.fd, fd);
    // Nothing is opened between the move and this check, as a new open could take the freed number
    // and make it look still held.
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);

    // Released, it outlives its owner.
    int released = -1;
    {
        FileDescriptor owner(std::move(third));
        released = owner.release();
        EXPECT_EQ(owner.fd, -1);
    }
    EXPECT_EQ(released, fd);
    EXPECT_NE(::fcntl(released, F_GETFD), -1);
    EXPECT_EQ(::close(released), 0);
}

TEST(FileDescriptor, WriteAllAndCloseKeepsTheFirstError) {
    testUtil::TempDir dir;
    const auto path = dir.path / "lines.csv";
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_GE(file.fd, 0);
    EXPECT_TRUE(writeAllAndClose(file, "1 , 2\n"));
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(readFile(path), "1 , 2\n");

    FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.fd, 0);
    errno = 0;
    EXPECT_FALSE(writeAllAndClose(full, "1 , 2\n"));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(full.fd, -1);

    // A write that failed keeps its errno whatever the close does; a close that fails after a
    // good write gives its own.
    FileDescriptor notOpen(1 << 20);
    // EFBIG stands for the error of an earlier write: the close of a number that is not open would
    // put EBADF in its place.
    errno = EFBIG;
    EXPECT_FALSE(closeKeepingError(notOpen, false));
    EXPECT_EQ(errno, EFBIG);
    FileDescriptor notOpenEither(1 << 20);
    errno = 0;
    EXPECT_FALSE(closeKeepingError(notOpenEither, true));
    EXPECT_EQ(errno, EBADF);
}

} // namespace
