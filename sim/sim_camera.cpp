// Placeholder until the device model lands.
