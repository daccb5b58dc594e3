#pragma once
// Kind of an input: 1 IP, any other value RF (callers pass 0 for RF).
enum inType { INPUT_RF = 0, INPUT_IP = 1 };
