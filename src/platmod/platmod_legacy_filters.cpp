// The one-euro filters of the gaze point's coordinates.
#include <cmath>

#include "platmod/platmod_internal.h"

namespace {

// Turns a cutoff in cycles per unit of time into an angular one. It is a double, so the product is
// rounded to float only once, by the casts below.
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// Smooths x with a low-pass whose cutoff rises with the speed of the signal: a still gaze is
// smoothed hard, a fast one follows with little lag. The rate in f->frequency must already fit
// this sample, which platmod_filter_sample sees to.
float one_euro_filter(one_euro_filter_t* f, float x) {
    float r = f->frequency;
    if (f->last_time == 0.0 && r != f->initial_frequency) {
        r = f->initial_frequency;
        f->frequency = r;
    }
    const float dx = f->previous_known ? (x - f->previous_raw_value) * r : 0.0f;
    const float derivative_cutoff = static_cast<float>(static_cast<double>(f->derivative_cutoff) * kTwoPi);
    const float alpha_d = 1.0f / ((1.0f / derivative_cutoff) / (1.0f / r) + 1.0f);
    float previous_derivative = dx;
    // The first derivative has no predecessor and stands in for it, so d comes out equal to dx.
    if (f->derivative_known) {
        previous_derivative = f->previous_derivative;
    } else {
        f->derivative_known = true;
    }
    f->last_raw_derivative = dx;
    const float d = previous_derivative * (1.0f - alpha_d) + alpha_d * dx;
    f->previous_derivative = d;
    const float cutoff = f->min_cutoff + std::fabs(d) * f->beta;
    // At rate 120 and cutoff 1 alpha is 1 / (19.1 + 1), about 0.05, so a steady signal takes in
    // about 5 percent of each new sample.
    const float alpha = 1.0f / ((1.0f / static_cast<float>(static_cast<double>(cutoff) * kTwoPi)) / (1.0f / r) + 1.0f);
    float previous = x;
    if (f->previous_known) {
        previous = f->previous_value;
    } else {
        f->previous_known = true;
    }
    f->previous_raw_value = x;
    const float out = (1.0f - alpha) * previous + alpha * x;
    f->previous_value = out;
    return out;
}

// A zero last_time means no sample has come yet, so the first one runs at the rate already in the
// filter. Later rates come from the time step: 0.01 gives 100.
float platmod_filter_sample(one_euro_filter_t* f, float x, double t) {
    if (f->last_time != 0.0) {
        // A repeated time stamp would make the rate 1/0, a backward one negative.
        if (t <= f->last_time) return f->previous_value;
        f->frequency = static_cast<float>(1.0 / (t - f->last_time));
    }
    f->last_time = t;
    return one_euro_filter(f, x);
}

void platmod_reset_filter(one_euro_filter_t* f) {
    f->initial_frequency = 120.0f;
    f->min_cutoff = 1.0f;
    f->beta = 1.0f;
    f->derivative_cutoff = 1.0f;
    f->frequency = 120.0f;
}
