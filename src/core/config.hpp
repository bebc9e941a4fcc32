#pragma once
// The configuration record, read from the TAVO_ variables by the service and the worker alike.
// One decoder for both: the worker writes "<id><Suffix>" and the pages link the same name only
// while both read TAVO_SIZES by the same rules.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavo::core {

struct Size {
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::string Format;

  friend bool operator==(const Size&, const Size&) = default;
};

struct SizeDefinition {
  core::Size Size;
  std::string Suffix;

  friend bool operator==(const SizeDefinition&, const SizeDefinition&) = default;
};

struct Quality {
  std::uint64_t CompressionQuality = 0;
  std::vector<double> SamplingFactors;

  friend bool operator==(const Quality&, const Quality&) = default;
};

struct RedisConfig {
  std::string Address;
  std::string Password;

  friend bool operator==(const RedisConfig&, const RedisConfig&) = default;
};

struct DatabaseConfig {
  std::string Format;
  std::string Url;

  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

struct Config {
  std::vector<SizeDefinition> Sizes;
  core::Quality Quality;
  std::string SourceFolder;
  std::string TargetFolder;
  RedisConfig Redis;
  DatabaseConfig Database;
  std::string ImageQueue;
  std::string ResultChannel;
  // Peers whose identity headers count (TAVO_TRUSTED_PROXIES, default "127.0.0.1/8,::1/128"),
  // as written; the service's start-up parses it and stops on an entry that does not parse.
  std::string TrustedProxies;

  friend bool operator==(const Config&, const Config&) = default;
};

// A variable's value, nullopt when it is not set. Unset and empty read the same everywhere but
// in TAVO_TRUSTED_PROXIES, whose default only an unset variable gets.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment (getenv).
std::optional<std::string> processEnvironment(const char* name);

// Reads the TAVO_ variables once; never fails. TAVO_SIZES and TAVO_QUALITY are JSON: text that is
// not well-formed leaves its field empty, a value of the wrong kind reads as zero, a null leaves a
// field as it was, and keys match their field exactly or else ignoring letter case, member by
// member in the order written. Plain values are taken byte for byte.
Config configFrom(const Environment& environment);

// configFrom(processEnvironment).
Config NewConfigFromEnv();

}  // namespace tavo::core
