"""Interleaved timing of a case's variants.

The machines these run on are shared and noisy, so the absolute times drift while a case runs; what must
hold is the ratio between variants. Each round therefore times one batch of every variant back to back,
in an order that rotates from round to round, and the figures are medians over the rounds.
"""
import math
import statistics
import timeit


class Timed:
    """One variant's statement, compiled into a timeit loop whose names are fast locals."""

    def __init__(self, stmt, env):
        # timeit runs the setup inside its loop function, so these assignments make locals of the names.
        setup = "\n".join("{0} = _bench_env[{0!r}]".format(name) for name in sorted(env))
        self.stmt = stmt
        self.env = env
        self.timer = timeit.Timer(stmt, setup=setup, globals={"_bench_env": env})

    def once(self):
        return eval(self.stmt, dict(self.env))

    def batch(self, number):
        return self.timer.timeit(number)


def calibrate(timed, batch_s):
    """The number of calls per batch that makes one batch of `timed` last about `batch_s` seconds."""
    number = 1
    while True:
        t = timed.batch(number)
        if t >= batch_s / 5 or number >= 10 ** 8:
            break
        number *= 10 if t < batch_s / 50 else 2
    return max(1, int(number * batch_s / max(t, 1e-9)))


def interleave(timers, number, rounds, warmup):
    """Per-call times of each variant, one sample per round; `timers` maps label -> Timed."""
    labels = list(timers)
    samples = {label: [] for label in labels}
    for r in range(warmup + rounds):
        k = r % len(labels)
        order = labels[k:] + labels[:k]
        if (r // len(labels)) % 2:
            order.reverse()
        for label in order:
            t = timers[label].batch(number) / number
            if r >= warmup:
                samples[label].append(t)
    return samples


def summary(values):
    ordered = sorted(values)
    n = len(ordered)
    return {
        "median_s": statistics.median(ordered),
        "q1_s": ordered[n // 4],
        "q3_s": ordered[(3 * n) // 4],
        "min_s": ordered[0],
    }


def ratio(samples, num, den):
    """Ratio of medians, and the median, quartiles and 95% interval of the round-by-round ratios.

    The interval is the distribution-free one for a median: the order statistics n/2 -+ 0.98 sqrt(n).
    """
    paired = sorted(a / b for a, b in zip(samples[num], samples[den]))
    n = len(paired)
    half = 0.98 * math.sqrt(n)
    return {
        "ratio": statistics.median(samples[num]) / statistics.median(samples[den]),
        "paired_median": statistics.median(paired),
        "paired_q1": paired[n // 4],
        "paired_q3": paired[(3 * n) // 4],
        "paired_ci95": [paired[max(0, int(math.floor(n / 2 - half)))],
                        paired[min(n - 1, int(math.ceil(n / 2 + half)) - 1)]],
    }
