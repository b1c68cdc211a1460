// The reports of `bvdb check`, `plan` and `verify`: as text, one line per
// problem or difference with a summary line last, and as JSON for scripts.
#pragma once

#include <string>

#include "tools/inspect/check.h"
#include "tools/inspect/plan.h"
#include "tools/inspect/verify.h"

namespace bv::inspect {

// "file: pack P, record R, offset O: text", leaving out what does not apply.
std::string ProblemLine(const Problem& problem);
// "file: offset O: what: expected E, found F".
std::string DifferenceLine(const Difference& difference);

// Each problem on its own line, then the summary line.
std::string RenderCheckText(const CheckResult& result);
// The counts and pack map, the files removed and created, the free space
// of each drive, the warnings, then bvdbconf's own lines and its status.
std::string RenderPlanText(const PlanReport& report);
// The input problems or the differences, then the summary line.
std::string RenderVerifyText(const VerifyResult& result);

// The same as one JSON object each (with the exit status), ending in a line feed.
std::string RenderCheckJson(const CheckResult& result);
std::string RenderPlanJson(const PlanReport& report);
std::string RenderVerifyJson(const VerifyResult& result);

}  // namespace bv::inspect
