#!/usr/bin/env python3
"""ITU-T G.107 E-model, simplified form, as a second opinion on the network test's rating.

With G.107's default values for every parameter but delay and packet loss
(no echo beyond the defaults, no advantage factor), R reduces to

    R = 93.2 - Idd - Ie,eff

Idd (G.107 7.3), for a one-way delay Ta above 100 ms:
    X   = log2(Ta / 100)
    Idd = 25 * ((1 + X^6)^(1/6) - 3 * (1 + (X/3)^6)^(1/6) + 2)
and 0 up to 100 ms.

Ie,eff (G.107 7.4), from the codec's Ie and Bpl (G.113 Appendix I), the
packet-loss percentage Ppl and the burst ratio BurstR (1 for random loss):
    Ie,eff = Ie + (95 - Ie) * Ppl / (Ppl / BurstR + Bpl)

MOS (G.107 Annex B): 1 for R < 0, 4.5 for R > 100, else
    1 + 0.035 R + R (R - 60) (100 - R) * 7e-6

The band is the one the MOS falls in for a call-quality verdict: 1 at 4.0
or more, 2 from 3.6 up to 4.0, 3 under 3.6 (MOS 4.0 is about R 80, G.109's
"satisfied" line; 3.6 is about R 70, "some users dissatisfied").

Usage: emodel.py DELAY_MS LOSS_PERCENT [IE BPL BURST_R]
   (Ie 0, Bpl 25.1, BurstR 1 by default: G.711 with packet-loss concealment)
Prints: R MOS BAND
"""

import math
import sys

R0_LESS_IS = 93.2  # Ro - Is with G.107's default parameter values


def delay_impairment(ta_ms):
    if ta_ms <= 100.0:
        return 0.0
    x = math.log(ta_ms / 100.0) / math.log(2.0)
    return 25.0 * ((1.0 + x ** 6) ** (1.0 / 6.0) - 3.0 * (1.0 + (x / 3.0) ** 6) ** (1.0 / 6.0) + 2.0)


def effective_equipment_impairment(ie, bpl, ppl, burst_r):
    if ppl <= 0.0:
        return ie
    return ie + (95.0 - ie) * ppl / (ppl / burst_r + bpl)


def mos_of(r):
    if r < 0.0:
        return 1.0
    if r > 100.0:
        return 4.5
    return 1.0 + 0.035 * r + r * (r - 60.0) * (100.0 - r) * 7e-6


def band_of(mos):
    if mos >= 4.0:
        return 1
    if mos >= 3.6:
        return 2
    return 3


def rating(ta_ms, ppl, ie=0.0, bpl=25.1, burst_r=1.0):
    r = R0_LESS_IS - delay_impairment(ta_ms) - effective_equipment_impairment(ie, bpl, ppl, burst_r)
    mos = mos_of(r)
    return r, mos, band_of(mos)


def self_check():
    # G.107's default parameter set rates R = 93.2, MOS 4.41.
    r, mos, band = rating(0.0, 0.0)
    assert abs(r - 93.2) < 1e-9 and abs(mos - 4.41) < 0.005 and band == 1
    # At Ta = 200 ms, X = 1: Idd = 25 * (2^(1/6) - 3 * (1 + 1/729)^(1/6) + 2).
    assert abs(delay_impairment(200.0) - 25.0 * (2 ** (1 / 6) - 3 * (1 + 1 / 729) ** (1 / 6) + 2)) < 1e-12
    # Loss equal to Bpl with random loss takes half of the way from Ie to 95.
    assert abs(effective_equipment_impairment(0.0, 25.1, 25.1, 1.0) - 47.5) < 1e-9


def main(argv):
    self_check()
    if len(argv) not in (3, 6):
        sys.stderr.write(__doc__)
        return 2
    ta_ms = float(argv[1])
    ppl = float(argv[2])
    ie, bpl, burst_r = (float(a) for a in argv[3:6]) if len(argv) == 6 else (0.0, 25.1, 1.0)
    r, mos, band = rating(ta_ms, ppl, ie, bpl, burst_r)
    print(f"{r:.3f} {mos:.3f} {band}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
