#pragma once
// The CI task's run: start-up, main loop and shutdown; returns the exit status.

int cicamtask_main(int argc, char** argv);

// Where the board shows its SPI bus's first device; without it there is no CI
// hardware.
extern const char* const SPI_MODALIAS_PATH;  // "/sys/bus/spi/devices/spi0.0/modalias"

// Sends the Thrift library's own messages (a refused notification, for one)
// to the log at debug level instead of standard error.
void route_thrift_messages_to_log();
