#include "term_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qxsim {

namespace {

// The classic speed code of a rate, or BOTHER when it has none. Programs
// that know only the classic codes (Wine among them) cannot read a line set
// with BOTHER, so a rate that has a code is set with it.
tcflag_t SpeedCode(int rate) {
    static const struct {
        int rate;
        tcflag_t code;
    } kCodes[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& c : kCodes)
        if (c.rate == rate) return c.code;
    return BOTHER;
}

// Both directions at rate, by its classic code where it has one.
void PutRate(struct termios2* t, int rate) {
    t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    const tcflag_t code = SpeedCode(rate);
    t->c_cflag |= code | (code << IBSHIFT);
    t->c_ispeed = static_cast<speed_t>(rate);
    t->c_ospeed = static_cast<speed_t>(rate);
}

}  // namespace

long LineRate(int fd) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<long>(t.c_ospeed);
}

bool SetRawLine(int fd, int rate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    PutRate(&t, rate);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool SetLineRate(int fd, int rate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    PutRate(&t, rate);
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace qxsim
