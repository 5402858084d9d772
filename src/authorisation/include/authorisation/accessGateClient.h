// Access check client: asks the access service (SOAP GrantAccess over HTTPS)
// whether one card may pass.
#pragma once

// `cardNumber` is a NUL-terminated CardNumber text (at most 31 characters,
// ending in a line feed). Reads the device address and service URL afresh
// from the reader settings database. Returns 0 when the service answered
// (granted or refused); the device action has then been posted with
// postDeviceAction. Returns -1 on any failure, after printing the fault
// report on standard error; nothing is posted then. Runs on the reader
// service loop's thread only.
int accessGate(const char *cardNumber);

// The same check with the reader settings database at `readerDbPath`
// (accessGate uses "/etc/reader.db").
int accessGateAt(const char *readerDbPath, const char *cardNumber);
