#pragma once

#include <map>
#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace tarnwick_app {

// The error object a command gives the pages: the CoreError's code and parameters, unchanged.
struct CmdError {
  std::string code;
  std::map<std::string, std::string, std::less<>> params;

  static CmdError from(const tarnwick_core::CoreError& error) { return CmdError{error.code, error.params}; }
};

// {"code":...,"params":{...}} with params in ascending key order.
tarnwick_core::json::Ordered to_json(const CmdError& error);

}  // namespace tarnwick_app
