// Reader service loop: owns the serial line and runs one turn after another.
#pragma once

// One turn: the held device action, else a posted reader command, else the
// card flow. Always returns 0.
int optHardware(int fd);

// Opens and configures "/dev/ttySAC1" and runs turns for ever.
[[noreturn]] void handle_event();
