// The sample installation that scripts/run.sh shows the programs on, and
// that the README's examples are checked against: a made-up Windows 11 Pro
// 23H2 (build 22631.2861) whose DigitalProductId holds the public default
// installation key of its edition, which is nobody's license. It is written
// here alone, so that the hive and the Wine prefix's registry hold the
// same; it is laid out record by record, without hivex, so that a first run
// needs none of the tests' packages.
#ifndef DPID2KEY_TESTS_SAMPLE_INSTALLATION_H
#define DPID2KEY_TESTS_SAMPLE_INSTALLATION_H

#include <cstdint>
#include <vector>

// The sample's key: Windows 11 Pro's public default installation key.
constexpr char SAMPLE_KEY[] = "VK7JG-NPHTM-C97JM-9MPGT-3V66T";

// Its SOFTWARE hive.
std::vector<std::uint8_t> SampleHive();

// The same values as a registry file for Wine's reg import: regedit's
// text, in UTF-16LE after its byte order mark.
std::vector<std::uint8_t> SampleRegistryFile();

#endif
