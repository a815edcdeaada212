#pragma once

// The lane moves of the vector ALU, which the data-share translator carries out.

namespace Shader::Gcn {

class Translator;
struct GcnInst;

void EmitReadFirstLane(Translator& t, const GcnInst& inst);
void EmitReadLane(Translator& t, const GcnInst& inst);
void EmitWriteLane(Translator& t, const GcnInst& inst);

} // namespace Shader::Gcn
