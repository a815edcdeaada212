/*
 * Holds the calling thread in a clock-polling loop whose length is fixed by the first
 * SpinBeforeSubmit call.
 */
#include "core/libraries/gnmdriver/submit_spin.h"

#include "common/env_switch.h"
#include "common/perf.h"
#include "common/thread.h"

namespace Libraries::GnmDriver {

s64 SpinMicroseconds() {
    return Common::GetEnvSwitchNumber("VANTOR_SPIN_US", 3);
}

u64 SpinFor(s64 microseconds, s64 (*now)()) {
    const s64 t0 = now();
    s64 t = t0;
    if (microseconds >= 1) {
        // The clock counts nanoseconds: 3 µs from t0 = 500 end at the first reading of 3500 or
        // more.
        while (t < t0 + microseconds * 1000) {
            t = now();
        }
    }
    return static_cast<u64>(t - t0);
}

void SpinBeforeSubmit() {
    static const s64 spin_us = SpinMicroseconds();
    Common::Perf::AddSpinNs(SpinFor(spin_us, &Common::SteadyNowNs));
}

} // namespace Libraries::GnmDriver
