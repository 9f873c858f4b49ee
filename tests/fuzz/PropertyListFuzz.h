#pragma once
// Fuzzing entry for the resource property-list reader, on a list held in memory. A libFuzzer
// target calls it from LLVMFuzzerTestOneInput; the model tests call it on mutated lists under
// the sanitizers.
#include <cstddef>
#include <cstdint>
#include <string>

// Always 0 (the libFuzzer convention). Input: the bytes of a property-list file. A fault shows
// as a sanitizer report, a crash, an exception, a stack exhausted by nesting, or a value that
// breaks the reader's contract (an abort): a type the reader does not make, or nesting deeper
// than it accepts.
int fuzzPropertyList(const std::uint8_t* data, std::size_t size);

// A list with every value type, nested dictionaries and arrays, an entity and a comment.
std::string propertyListSeed();
