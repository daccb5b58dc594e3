#pragma once
// The table multiplexer of one output under a typical load and an EIT
// schedule past its budget, with and without real-time packet threads, an
// ATSC output, and outputs far past their budget.

#include <string>

// Runs the cases (those whose title holds `only`, when given), `seconds`
// each, and prints their figures.
void serviceMuxBench(double seconds, const std::string& only = "");
