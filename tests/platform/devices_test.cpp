#include "platform/device.h"

#include "tests/support/test_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace pandel {
namespace {

using devices_test = testing::test_env;

TEST_F(devices_test, recording_devices_keep_requests_with_their_argument_bytes_in_order) {
    devs->add_display_and_gpio();
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    std::int32_t current[3] = {17, 17, 17};
    EXPECT_EQ(dev_ioctl(fd, 14, current), 0);
    EXPECT_EQ(dev_ioctl(fd, 12, std::uintptr_t{1}), 0);
    std::vector<std::uint8_t> frame(61440, 7);
    EXPECT_EQ(dev_write(fd, frame.data(), frame.size()), 61440);
    dev_close(fd);

    auto ev = devs->events_of("/dev/glcd");
    // Opening and closing count as events, so the two requests sit at 1 and 2 and the write at 3.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[1].kind, device_event::IOCTL);
    EXPECT_EQ(ev[1].request, 14u);
    EXPECT_EQ(ev[1].bytes, (std::vector<std::uint8_t>{17, 0, 0, 0, 17, 0, 0, 0, 17, 0, 0, 0}));
    EXPECT_EQ(ev[2].value, 1u);
    EXPECT_EQ(ev[3].length, 61440u);
    EXPECT_EQ(devs->last_frame(), frame);
    EXPECT_EQ(ev[4].kind, device_event::CLOSE);
}

TEST_F(devices_test, injected_faults_fail_with_their_errno) {
    devs->add_display_and_gpio();
    devs->fail_request("/dev/glcd", 8, EIO);
    devs->fail_open("/dev/gpio", ENOENT);
    int fd = dev_open("/dev/glcd", O_RDWR);
    std::int32_t zero = 0;
    // errno is cleared first, so that the EIO seen below can only come from the failing request.
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, 8, &zero), -1);
    EXPECT_EQ(errno, EIO);
    // The fault belongs to request 8 alone; another request on the same descriptor still succeeds.
    EXPECT_EQ(dev_ioctl(fd, 2, &zero), 0);
    EXPECT_EQ(dev_open("/dev/gpio", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    dev_close(fd);
}

TEST_F(devices_test, a_flash_partition_has_a_fixed_size_and_writes_past_its_end_return_0) {
    devs->add_flash("/dev/fla5", 10000);
    int fd = dev_open("/dev/fla5", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 0);
    EXPECT_EQ(dev_write(fd, block.data(), block.size()), 4096);
    EXPECT_EQ(dev_write(fd, block.data(), block.size()), 4096);
    // Two blocks fill 8192 of the 10000 bytes, so the third is cut to 1808. After that a write
    // returns 0 and not -1, so a writer that looks only for errors would not notice the end.
    EXPECT_EQ(dev_write(fd, block.data(), block.size()), 1808);
    EXPECT_EQ(dev_write(fd, block.data(), block.size()), 0);
    dev_close(fd);
    EXPECT_EQ(read_file("/dev/fla5").size(), 10000u);
}

TEST_F(devices_test, the_keypad_is_a_pipe_fed_from_the_test) {
    devs->add_keypad();
    int fd = dev_open("/dev/kbd", O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char key = 0x53;
    ASSERT_EQ(write(devs->keypad_feed_fd(), &key, 1), 1);
    unsigned char got = 0;
    EXPECT_EQ(dev_read(fd, &got, 1), 1);
    EXPECT_EQ(got, 0x53);
    dev_close(fd);
}

TEST_F(devices_test, other_paths_are_plain_files_under_the_root) {
    EXPECT_EQ(dev_open("/dev/syscfg", O_RDWR), -1); // missing until a test makes it
    EXPECT_EQ(errno, ENOENT);
    write_file("/dev/syscfg", "abc");
    int fd = dev_open("/dev/syscfg", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(dev_read(fd, buf, 3), 3);
    EXPECT_EQ(dev_lseek(fd, 1, SEEK_SET), 1);
    // After the seek to 1 the write replaces the b in place: the file is neither cut off nor added
    // to.
    EXPECT_EQ(dev_write(fd, "Z", 1), 1);
    dev_close(fd);
    EXPECT_EQ(read_file("/dev/syscfg"), "aZc");
}

} // namespace
} // namespace pandel
