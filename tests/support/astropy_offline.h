// astropy_offline.h - the head of the astropy scripts the tests compare
// against: astropy offline (no IERS download; its bundled table where it
// reaches) with the polar motion forced to zero, as the sky of date assumes.
// It imports sys, numpy as np, astropy.units as u, Time, SkyCoord, AltAz,
// EarthLocation and ICRS.
#pragma once

namespace vtest {

inline constexpr const char *kAstropyOffline = R"(
import sys, warnings
import numpy as np
warnings.simplefilter('ignore')
from astropy.utils import iers
iers.conf.auto_download = False
iers.conf.auto_max_age = None
import astropy.units as u
from astropy.time import Time
from astropy.coordinates import SkyCoord, AltAz, EarthLocation, ICRS
import astropy.coordinates.erfa_astrom as ea
import astropy.coordinates.builtin_frames.utils as bu
import astropy.coordinates.builtin_frames.intermediate_rotation_transforms as irt
def zero_pm(t):
    z = np.zeros(np.shape(t.jd1))
    return z, z.copy()
for m in (ea, bu, irt):
    m.get_polar_motion = zero_pm
)";

}  // namespace vtest
