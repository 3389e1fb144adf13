/*
 * The scripted audio backend for the C tests of device mode. Only the test
 * build of the library (libbrenvo_scripted) has these; the product exports
 * none of them.
 */
#ifndef BRENVO_CAPI_AUDIO_SCRIPT_H
#define BRENVO_CAPI_AUDIO_SCRIPT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#    define CAPI_SCRIPT_API __attribute__((visibility("default")))
#else
#    define CAPI_SCRIPT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Every stack in device mode created from now on gets a scripted backend on real time: a headset listed as two
 * endpoints, "Headset Microphone" (one channel in) and "Headset Earphones" (two out), the defaults of their
 * directions, the microphone playing a sine of tone_hz at amplitude `amplitude`,
 * looped over one second at rate_hz.
 */
CAPI_SCRIPT_API void capi_audio_script_install(double tone_hz, int16_t amplitude, uint32_t rate_hz);
/* Stacks created from now on have no backend again. */
CAPI_SCRIPT_API void capi_audio_script_remove(void);
/* The last `room` samples (or fewer) the speaker of the last stack played; how many were copied. */
CAPI_SCRIPT_API size_t capi_audio_script_played(int16_t *out, size_t room);
/* The rate of that speaker's stream, 0 when none opened. */
CAPI_SCRIPT_API uint32_t capi_audio_script_played_rate(void);
/* How many streams the backend opened so far. */
CAPI_SCRIPT_API size_t capi_audio_script_opened(void);

#ifdef __cplusplus
}
#endif

#endif
