// A set of files that look like what science programs leave behind as
// results, made deterministically from a seed (no downloads), for packing
// tests and the packing benchmark. By share of the bytes:
//
//   28 %  simulation logs: a parameter header, then one line every few
//         steps with the step number, the time and energies, temperature
//         and pressure as slowly drifting numbers printed to 6-9 digits,
//         in one of two layouts (columns, or key=value), with checkpoint,
//         neighbour-list and warning lines in between and a summary at
//         the end;
//   20 %  CSV tables of measurements: an index, an ISO time stamp at a
//         fixed period, 3-10 instrument columns that drift with noise at
//         their own precision, counts, a mostly "ok" status column and
//         the odd empty field;
//   20 %  result records: JSON lines, indented JSON documents and XML, with
//         ids, sample names, energies, scores, coordinates, flags and tags;
//    8 %  source-like configuration: INI sections and namelist-style
//         parameter files with comment sentences, keys and values;
//   12 %  raw float64 arrays (host byte order) of smooth functions (damped
//         waves, decays, polynomials) with noise, some with their grid
//         column interleaved;
//   12 %  already-compressed data (checkpoints, images): random bytes
//         behind a short header.
//
// File sizes within a kind are spread log-normally, as real file sizes are
// (most files a few KiB, a few of several MiB), then scaled so that the
// kind has its share of the bytes; the files are listed in a shuffled
// order. The same seed gives the same files with the same C++ library
// (its random distributions are its own).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace result_files {

using Gen = std::mt19937_64;

inline double uniform(Gen& g, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(g);
}
inline double normal(Gen& g, double sd) { return std::normal_distribution<double>(0, sd)(g); }
inline size_t pick(Gen& g, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(g); }
template <size_t N>
const char* pick(Gen& g, const char* const (&list)[N]) {
    return list[pick(g, N)];
}

// Appends a formatted line (at most 511 bytes) to s.
inline void addf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void addf(std::string& s, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) s.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// "2026-10-03T14:22:07Z" for seconds since the epoch.
inline std::string iso_time(long long t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A quantity that drifts slowly round its start, as a measured or
// simulated value does between two printed steps.
struct Drift {
    double value, step, pull, start;
    Drift(double v, double rel_step)
        : value(v), step(std::fabs(v) * rel_step), pull(0.01), start(v) {}
    double next(Gen& g) {
        value += normal(g, step) + (start - value) * pull;
        return value;
    }
};

inline const char* const kWords[] = {
    "the",        "of",       "and",        "to",       "in",          "is",          "for",
    "with",       "on",       "at",         "by",       "from",        "this",        "that",
    "be",         "are",      "not",        "when",     "value",       "values",      "step",
    "steps",      "run",      "sample",     "samples",  "energy",      "grid",        "cell",
    "cells",      "boundary", "condition",  "solver",   "tolerance",   "iteration",   "iterations",
    "converged",  "residual", "output",     "input",    "file",        "files",       "written",
    "every",      "number",   "time",       "timestep", "temperature", "pressure",    "density",
    "velocity",   "force",    "field",      "mesh",     "model",       "parameter",   "parameters",
    "default",    "used",     "only",       "if",       "set",         "see",         "below",
    "above",      "maximum",  "minimum",    "random",   "seed",        "threads",     "memory",
    "checkpoint", "restart",  "frequency",  "interval", "cutoff",      "radius",      "atoms",
    "particles",  "species",  "reaction",   "rate",     "constant",    "coefficient", "units",
    "nm",         "ps",       "ms",         "kelvin",   "bar",         "seconds",     "must",
    "should",     "can",      "larger",     "smaller",  "than",        "region",      "domain",
    "periodic",   "fixed",    "free",       "initial",  "final",       "state",       "phase",
    "spectrum",   "band",     "wavelength",
};

inline std::string sentence(Gen& g, size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += pick(g, kWords);
    }
    return s;
}

inline std::string sim_log(Gen& g, size_t n) {
    std::string s;
    static const char* const integrators[] = {"leapfrog", "velocity-verlet", "langevin", "rk4"};
    static const char* const hosts[] = {"node017", "c3-12", "worker-5", "hpc-a041"};
    const bool columns = g() % 2;
    const double dt = (1 + pick(g, 4)) * 0.0005;
    const int stride = std::array<int, 4>{10, 50, 100, 500}[pick(g, 4)];
    long long t0 = 1790000000 + static_cast<long long>(pick(g, 20000000));
    addf(s, "# simulation log, started %s on %s\n", iso_time(t0).c_str(), pick(g, hosts));
    addf(s, "# integrator = %s, dt = %.6f, nsteps = %d, seed = %llu\n", pick(g, integrators), dt,
         stride * 100000, static_cast<unsigned long long>(g() % 1000000));
    addf(s, "# atoms = %zu, box = %.3f x %.3f x %.3f nm, cutoff = %.2f nm\n", 1000 + pick(g, 90000),
         uniform(g, 3, 12), uniform(g, 3, 12), uniform(g, 3, 12), uniform(g, 0.8, 1.4));
    addf(s, "# %s\n", sentence(g, 8 + pick(g, 8)).c_str());
    Drift ekin(uniform(g, 1e3, 1e5), 2e-3), epot(-uniform(g, 1e4, 1e6), 5e-4),
        temp(uniform(g, 250, 350), 1e-3), press(uniform(g, 0.5, 2.0), 5e-2);
    if (columns) {
        addf(s, "%10s %12s %16s %16s %16s %10s %10s\n", "step", "time", "Ekin", "Epot", "Etot",
             "Temp", "Press");
    }
    long long step = 0;
    int line = 0;
    while (s.size() < n) {
        double k = ekin.next(g), p = epot.next(g), t = temp.next(g), pr = press.next(g);
        if (columns) {
            addf(s, "%10lld %12.6f %16.8e %16.8e %16.8e %10.4f %10.5f\n", step, step * dt, k, p,
                 k + p, t, pr);
        } else {
            addf(s, "step %lld t=%.4f Ekin=%.7e Epot=%.7e T=%.3f P=%.4f dE=%.2e\n", step, step * dt,
                 k, p, t, pr, normal(g, 1e-5));
        }
        ++line;
        if (line % 97 == 0) {
            addf(s, "  checkpoint written: state_%07lld.chk (%.1f MB)\n", step / stride,
                 uniform(g, 10, 40));
        } else if (line % 31 == 0) {
            addf(s, "  neighbour list rebuilt: %zu pairs, max displacement %.4f nm\n",
                 500000 + pick(g, 4000000), uniform(g, 0.01, 0.2));
        } else if (g() % 400 == 0) {
            addf(s, "WARNING: %s (step %lld)\n", sentence(g, 6 + pick(g, 6)).c_str(), step);
        }
        step += stride;
    }
    addf(s, "# finished after %lld steps, wall time %.1f s, %.3f ns/day\n", step,
         uniform(g, 100, 90000), uniform(g, 1, 300));
    s.resize(n);
    return s;
}

inline std::string csv_table(Gen& g, size_t n) {
    static const char* const names[] = {
        "temperature_K", "pressure_kPa", "voltage_V",   "current_mA", "humidity_pct",
        "flux_Wm2",      "x_mm",         "y_mm",        "z_mm",       "energy_eV",
        "intensity",     "ph",           "mass_g",      "wind_ms",    "conductivity_uScm",
        "depth_m",       "absorbance",   "frequency_Hz"};
    static const char* const formats[] = {"%.2f", "%.4f", "%.6g", "%.3f", "%.5e"};
    static const char* const status[] = {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "sat", "drift"};
    size_t cols = 3 + pick(g, 8);
    std::vector<const char*> order(std::begin(names), std::end(names));
    std::shuffle(order.begin(), order.end(), g);
    std::vector<Drift> d;
    std::vector<const char*> fmt;
    std::string s = "index,timestamp";
    for (size_t c = 0; c < cols; ++c) {
        s += ',';
        s += order[c];
        d.emplace_back(uniform(g, 0.1, 1000) * (g() % 5 == 0 ? -1 : 1), uniform(g, 1e-4, 1e-2));
        fmt.push_back(pick(g, formats));
    }
    const bool counts = g() % 2;
    if (counts) s += ",counts";
    s += ",status\n";
    long long t = 1790000000 + static_cast<long long>(pick(g, 20000000));
    const int period = std::array<int, 4>{1, 10, 60, 300}[pick(g, 4)];
    double rate = uniform(g, 10, 5000);
    for (long long i = 0; s.size() < n; ++i, t += period) {
        addf(s, "%lld,%s", i, iso_time(t).c_str());
        for (size_t c = 0; c < cols; ++c) {
            s += ',';
            double v = d[c].next(g);
            if (g() % 500 != 0) addf(s, fmt[c], v);
        }
        if (counts) {
            addf(s, ",%d", std::poisson_distribution<int>(rate)(g));
        }
        s += ',';
        s += pick(g, status);
        s += '\n';
    }
    s.resize(n);
    return s;
}

inline std::string records(Gen& g, size_t n, unsigned variant) {
    static const char* const models[] = {"baseline", "refined", "coarse", "fine", "run7", "v2"};
    static const char* const tags[] = {"rigid", "flexible", "long",    "short",
                                       "hot",   "cold",     "outlier", "validated"};
    std::string s;
    const int id0 = static_cast<int>(pick(g, 900000));
    const char* model = pick(g, models);
    Drift energy(-uniform(g, 10, 5000), 3e-2);
    if (variant == 1) s += "{\n  \"run\": \"" + std::string(model) + "\",\n  \"results\": [\n";
    if (variant == 2) {
        addf(s,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<results run=\"%s\" version=\"2.%d\">\n",
             model, static_cast<int>(pick(g, 9)));
    }
    for (int i = 0; s.size() < n; ++i) {
        int id = id0 + i;
        double e = energy.next(g), score = uniform(g, 0, 1), rmsd = std::fabs(normal(g, 1.5));
        bool conv = g() % 10 != 0;
        int iters = 5 + static_cast<int>(pick(g, 300));
        double x = normal(g, 10), y = normal(g, 10), z = normal(g, 10);
        const char* tag1 = pick(g, tags);
        const char* tag2 = pick(g, tags);
        if (variant == 0) {
            addf(s,
                 "{\"id\": %d, \"sample\": \"S-%07d\", \"model\": \"%s\", \"energy\": %.6f, "
                 "\"score\": %.4f, \"rmsd\": %.3f, \"converged\": %s, \"iterations\": %d, "
                 "\"pos\": [%.4f, %.4f, %.4f], \"tags\": [\"%s\", \"%s\"]}\n",
                 id, id, model, e, score, rmsd, conv ? "true" : "false", iters, x, y, z, tag1,
                 tag2);
        } else if (variant == 1) {
            addf(s,
                 "%s    {\n      \"id\": %d,\n      \"sample\": \"S-%07d\",\n      \"energy\": "
                 "%.6f,\n      \"score\": %.4f,\n      \"rmsd\": %.3f,\n      \"converged\": "
                 "%s,\n      \"iterations\": %d,\n      \"pos\": [%.4f, %.4f, %.4f],\n      "
                 "\"tags\": [\"%s\", \"%s\"]\n    }",
                 i ? ",\n" : "", id, id, e, score, rmsd, conv ? "true" : "false", iters, x, y, z,
                 tag1, tag2);
        } else {
            addf(s,
                 "  <record id=\"%d\">\n    <sample>S-%07d</sample>\n    <energy "
                 "unit=\"kcal/mol\">%.6f</energy>\n    <score>%.4f</score>\n    "
                 "<rmsd>%.3f</rmsd>\n    <converged>%s</converged>\n    "
                 "<iterations>%d</iterations>\n    <position x=\"%.4f\" y=\"%.4f\" "
                 "z=\"%.4f\"/>\n    <tag>%s</tag>\n  </record>\n",
                 id, id, e, score, rmsd, conv ? "true" : "false", iters, x, y, z, tag1);
        }
    }
    if (variant == 1) s += "\n  ]\n}\n";
    if (variant == 2) s += "</results>\n";
    s.resize(n);
    return s;
}

inline std::string config(Gen& g, size_t n, unsigned variant) {
    static const char* const keys[] = {
        "nsteps",   "dt",         "cutoff",   "tolerance", "max_iter", "seed",    "threads",
        "output",   "restart",    "interval", "grid_x",    "grid_y",   "grid_z",  "temperature",
        "pressure", "coupling",   "tau",      "boundary",  "solver",   "precond", "damping",
        "mass",     "charge",     "epsilon",  "sigma",     "radius",   "species", "rate",
        "verbose",  "checkpoint", "format",   "units",     "label",    "mesh",    "order"};
    static const char* const sections[] = {"run",    "system",  "integrator", "output",
                                           "solver", "physics", "io",         "restart"};
    static const char* const words[] = {"true",     "false", "auto", "none", "cg",     "gmres",
                                        "periodic", "fixed", "nm",   "ps",   "binary", "text"};
    std::string s;
    addf(s, variant ? "! %s\n" : "# %s\n", sentence(g, 6 + pick(g, 10)).c_str());
    while (s.size() < n) {
        const char* sec = pick(g, sections);
        if (variant) {
            addf(s, "&%s\n", sec);
        } else {
            addf(s, "\n[%s]\n", sec);
        }
        size_t lines = 3 + pick(g, 12);
        for (size_t i = 0; i < lines; ++i) {
            if (g() % 4 == 0) {
                addf(s, variant ? "  ! %s\n" : "# %s\n", sentence(g, 4 + pick(g, 12)).c_str());
            }
            const char* key = pick(g, keys);
            std::string value;
            switch (pick(g, 4)) {
                case 0:
                    addf(value, "%d", static_cast<int>(pick(g, 100000)));
                    break;
                case 1:
                    addf(value, "%.*g", 2 + static_cast<int>(pick(g, 5)), uniform(g, 1e-6, 1e3));
                    break;
                case 2:
                    value = pick(g, words);
                    break;
                default:
                    addf(value, variant ? "'%s/%s_%02d.dat'" : "%s/%s_%02d.dat", sec, key,
                         static_cast<int>(pick(g, 100)));
            }
            addf(s, variant ? "  %s = %s,\n" : "%s = %s\n", key, value.c_str());
        }
        if (variant) s += "/\n";
    }
    s.resize(n);
    return s;
}

inline std::string float_array(Gen& g, size_t n) {
    const size_t count = n / 8;
    const bool with_grid = g() % 3 == 0;
    const unsigned shape = static_cast<unsigned>(pick(g, 3));
    const double a = uniform(g, 0.5, 100), k = uniform(g, 0.01, 2), tau = uniform(g, 50, 5000);
    const double phase = uniform(g, 0, 6.28), noise = a * uniform(g, 1e-5, 1e-2);
    const double dx = uniform(g, 1e-3, 0.1);
    std::string s(count * 8, '\0');
    for (size_t i = 0; i < count; ++i) {
        size_t j = with_grid ? i / 2 : i;
        double x = static_cast<double>(j) * dx, v;
        if (with_grid && i % 2 == 0) {
            v = x;
        } else if (shape == 0) {
            v = a * std::sin(k * x + phase) * std::exp(-x / tau) + normal(g, noise);
        } else if (shape == 1) {
            v = a * std::exp(-x / tau) + normal(g, noise);
        } else {
            v = a * (1 + 0.1 * x - 0.001 * x * x) + normal(g, noise);
        }
        std::memcpy(&s[i * 8], &v, 8);
    }
    s.resize(n, '\0');
    return s;
}

inline std::string compressed(Gen& g, size_t n) {
    static const char* const magics[] = {"\x89PNG\r\n\x1a\n", "\x1f\x8b\x08\x00", "CHKPT\x01\x00",
                                         "PK\x03\x04"};
    std::string s = pick(g, magics);
    s.reserve(n);
    while (s.size() < n) {
        uint64_t r = g();
        s.append(reinterpret_cast<const char*>(&r), 8);
    }
    s.resize(n);
    return s;
}

struct Kind {
    const char* stem;
    double share;       // of the set's bytes
    unsigned files;     // of every 2,000
    double sigma;       // of the logarithm of the sizes
    unsigned variants;  // content layouts, each with its own file extension
    const char* const exts[3];
};

inline const Kind kKinds[] = {
    {"run", 0.28, 200, 2.4, 1, {"log"}},
    {"table", 0.20, 300, 2.0, 1, {"csv"}},
    {"record", 0.20, 550, 1.5, 3, {"jsonl", "json", "xml"}},
    {"params", 0.08, 800, 1.0, 2, {"ini", "nml"}},
    {"field", 0.12, 60, 2.2, 1, {"f64"}},
    {"state", 0.12, 90, 2.0, 1, {"bin"}},
};

inline std::string content(Gen& g, size_t kind, unsigned variant, size_t n) {
    switch (kind) {
        case 0:
            return sim_log(g, n);
        case 1:
            return csv_table(g, n);
        case 2:
            return records(g, n, variant);
        case 3:
            return config(g, n, variant);
        case 4:
            return float_array(g, n);
        default:
            return compressed(g, n);
    }
}

// Writes about `total_bytes` in about `total_files` files of the kinds above
// into the existing directory `dir`, the same files for the same seed, and
// returns their paths in a shuffled order; empty when a file could not be
// written.
inline std::vector<std::string> make(const std::string& dir, double total_bytes,
                                     unsigned total_files, uint64_t seed) {
    Gen g(seed);
    struct File {
        std::string path;
        size_t kind, bytes;
        unsigned variant;
    };
    std::vector<File> files;
    for (size_t k = 0; k < std::size(kKinds); ++k) {
        const Kind& kind = kKinds[k];
        unsigned count = std::max(1u, kind.files * total_files / 2000);
        std::vector<double> sizes(count);
        double sum = 0;
        for (double& sz : sizes) {
            sz = std::exp(normal(g, kind.sigma));
            sum += sz;
        }
        for (unsigned i = 0; i < count; ++i) {
            unsigned variant = static_cast<unsigned>(pick(g, kind.variants));
            char name[64];
            snprintf(name, sizeof name, "/%s_%04u.%s", kind.stem, i, kind.exts[variant]);
            size_t bytes = static_cast<size_t>(sizes[i] / sum * kind.share * total_bytes);
            files.push_back({dir + name, k, std::max<size_t>(bytes, 16), variant});
        }
    }
    std::shuffle(files.begin(), files.end(), g);
    std::vector<std::string> paths;
    for (const File& f : files) {
        std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
        out << content(g, f.kind, f.variant, f.bytes);
        if (!out.flush()) return {};
        paths.push_back(f.path);
    }
    return paths;
}

}  // namespace result_files
