#include "platform/coreaudio/AudioUnit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/detail/AudioObject.h"

namespace platform::coreaudio {

struct AudioComponentEntry {
    AudioComponentDescription description;
};

namespace {
const AudioComponentEntry kHALOutput{
    {kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}};

bool fieldMatches(std::uint32_t wanted, std::uint32_t have) { return wanted == 0 || wanted == have; }

bool isFloatPCM(const AudioStreamBasicDescription& f) {
    return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
           f.mBitsPerChannel == 32 && f.mChannelsPerFrame >= 1 && f.mFramesPerPacket == 1;
}

std::uint32_t totalChannels(const std::vector<std::uint32_t>& streams) {
    std::uint32_t n = 0;
    for (auto c : streams) n += c;
    return n;
}
}  // namespace

struct AudioUnitInstance {
    std::shared_ptr<AudioServer> server;
    std::mutex mutex;  // control calls; never taken by the IO cycle
    bool initialized = false;
    bool running = false;
    bool inputEnabled = false;
    bool outputEnabled = true;
    AudioObjectID deviceID = kAudioObjectUnknown;
    std::shared_ptr<AudioDevice> device;  // bound while initialised
    AudioDeviceIOProcID proc = nullptr;
    std::uint32_t maxFrames = 4096;
    AudioStreamBasicDescription inputClientFormat{};   // output scope, element 1
    AudioStreamBasicDescription outputClientFormat{};  // input scope, element 0
    bool inputClientFormatSet = false;
    bool outputClientFormatSet = false;
    AURenderCallbackStruct inputCallback{};
    AURenderCallbackStruct renderCallback{};

    // Prepared by initialise; used by the IO cycle only.
    std::uint32_t deviceInChannels = 0;
    std::uint32_t deviceOutChannels = 0;
    std::vector<float> captured;  // deinterleaved: channel c at c * maxFrames
    std::uint32_t capturedFrames = 0;
    bool inCycle = false;
    std::vector<float> renderStorage;
    std::vector<std::uint8_t> renderListBytes;
    std::vector<void*> renderPointers;

    AudioStreamBasicDescription deviceFormat(bool input) {
        auto dev = server->device(deviceID);
        if (!dev) return makeFloatFormat(0, 0, false);
        const auto& layout = dev->io().layout();
        return makeFloatFormat(dev->nominalRate(), totalChannels(input ? layout.inputChannels : layout.outputChannels),
                               false);
    }

    void cycle(const AudioBufferList* in, const AudioTimeStamp* inTime, AudioBufferList* out,
               const AudioTimeStamp* outTime) noexcept;
    OSStatus render(AudioUnitRenderActionFlags* flags, std::uint32_t bus, std::uint32_t frames,
                    AudioBufferList* ioData) noexcept;
};

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
    if (inComponent || !inDesc) return nullptr;
    const auto& d = kHALOutput.description;
    if (fieldMatches(inDesc->componentType, d.componentType) &&
        fieldMatches(inDesc->componentSubType, d.componentSubType) &&
        fieldMatches(inDesc->componentManufacturer, d.componentManufacturer))
        return &kHALOutput;
    return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    if (!inComponent || !outInstance) return kAudio_ParamError;
    auto server = AudioServer::current();
    if (const OSStatus f = server->faultStatus(AudioCall::AudioComponentInstanceNew, 0, 0, 0, 0)) {
        *outInstance = nullptr;
        return f;
    }
    auto* unit = new AudioUnitInstance;
    unit->server = std::move(server);
    unit->deviceID = unit->server->defaultOutputDevice();
    *outInstance = unit;
    return kAudioHardwareNoError;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
    if (!unit) return kAudio_ParamError;
    AudioUnitUninitialize(unit);
    delete unit;
    return kAudioHardwareNoError;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, std::uint32_t size) {
    if (!unit) return kAudio_ParamError;
    if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioUnitSetProperty, 0, id, scope, element)) return f;
    if (!data) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(unit->mutex);
    switch (id) {
        case kAudioOutputUnitProperty_EnableIO: {
            if (size != 4) return kAudio_ParamError;
            if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
            std::uint32_t on;
            std::memcpy(&on, data, 4);
            if (scope == kAudioUnitScope_Input && element == 1)
                unit->inputEnabled = on != 0;
            else if (scope == kAudioUnitScope_Output && element == 0)
                unit->outputEnabled = on != 0;
            else
                return kAudioUnitErr_InvalidElement;
            return kAudioHardwareNoError;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
            if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (size != 4) return kAudio_ParamError;
            if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
            AudioObjectID device;
            std::memcpy(&device, data, 4);
            if (!unit->server->device(device)) return kAudioHardwareBadDeviceError;
            unit->deviceID = device;
            return kAudioHardwareNoError;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
            if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
            AudioStreamBasicDescription f;
            std::memcpy(&f, data, sizeof f);
            const bool inputClient = scope == kAudioUnitScope_Output && element == 1;
            const bool outputClient = scope == kAudioUnitScope_Input && element == 0;
            if (!inputClient && !outputClient) {
                if ((scope == kAudioUnitScope_Input && element == 1) || (scope == kAudioUnitScope_Output && element == 0))
                    return kAudioUnitErr_PropertyNotWritable;  // the device side
                return kAudioUnitErr_InvalidElement;
            }
            if (!isFloatPCM(f) || f.mSampleRate <= 0) return kAudioUnitErr_FormatNotSupported;
            (inputClient ? unit->inputClientFormat : unit->outputClientFormat) = f;
            (inputClient ? unit->inputClientFormatSet : unit->outputClientFormatSet) = true;
            return kAudioHardwareNoError;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice: {
            if (size != 4) return kAudio_ParamError;
            if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
            std::uint32_t frames;
            std::memcpy(&frames, data, 4);
            if (frames == 0) return kAudioUnitErr_InvalidPropertyValue;
            unit->maxFrames = frames;
            return kAudioHardwareNoError;
        }
        case kAudioOutputUnitProperty_SetInputCallback:
        case kAudioUnitProperty_SetRenderCallback: {
            if (size != sizeof(AURenderCallbackStruct)) return kAudio_ParamError;
            if (unit->running) return kAudioUnitErr_CannotDoInCurrentContext;
            const bool input = id == kAudioOutputUnitProperty_SetInputCallback;
            if (!input && (scope != kAudioUnitScope_Input || element != 0)) return kAudioUnitErr_InvalidElement;
            std::memcpy(input ? &unit->inputCallback : &unit->renderCallback, data, sizeof(AURenderCallbackStruct));
            return kAudioHardwareNoError;
        }
        case kAudioOutputUnitProperty_IsRunning:
            return kAudioUnitErr_PropertyNotWritable;
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* data, std::uint32_t* ioSize) {
    if (!unit) return kAudio_ParamError;
    if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioUnitGetProperty, 0, id, scope, element)) return f;
    if (!data || !ioSize) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(unit->mutex);
    auto put = [&](const void* value, std::uint32_t n) {
        if (*ioSize < n) return kAudio_ParamError;
        std::memcpy(data, value, n);
        *ioSize = n;
        return kAudioHardwareNoError;
    };
    switch (id) {
        case kAudioOutputUnitProperty_EnableIO: {
            std::uint32_t on;
            if (scope == kAudioUnitScope_Input && element == 1)
                on = unit->inputEnabled;
            else if (scope == kAudioUnitScope_Output && element == 0)
                on = unit->outputEnabled;
            else
                return kAudioUnitErr_InvalidElement;
            return put(&on, 4);
        }
        case kAudioOutputUnitProperty_CurrentDevice:
            return put(&unit->deviceID, 4);
        case kAudioOutputUnitProperty_IsRunning: {
            const std::uint32_t running = unit->running;
            return put(&running, 4);
        }
        case kAudioUnitProperty_MaximumFramesPerSlice:
            return put(&unit->maxFrames, 4);
        case kAudioUnitProperty_StreamFormat: {
            AudioStreamBasicDescription f;
            if (scope == kAudioUnitScope_Input && element == 1)
                f = unit->deviceFormat(true);
            else if (scope == kAudioUnitScope_Output && element == 0)
                f = unit->deviceFormat(false);
            else if (scope == kAudioUnitScope_Output && element == 1)
                f = unit->inputClientFormatSet ? unit->inputClientFormat : unit->deviceFormat(true);
            else if (scope == kAudioUnitScope_Input && element == 0)
                f = unit->outputClientFormatSet ? unit->outputClientFormat : unit->deviceFormat(false);
            else
                return kAudioUnitErr_InvalidElement;
            return put(&f, sizeof f);
        }
        case kAudioOutputUnitProperty_SetInputCallback:
            return put(&unit->inputCallback, sizeof(AURenderCallbackStruct));
        case kAudioUnitProperty_SetRenderCallback:
            return put(&unit->renderCallback, sizeof(AURenderCallbackStruct));
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
    if (!unit) return kAudio_ParamError;
    if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioUnitInitialize, 0, 0, 0, 0)) return f;
    std::lock_guard<std::mutex> lock(unit->mutex);
    if (unit->initialized) return kAudioHardwareNoError;
    if (!unit->inputEnabled && !unit->outputEnabled) return kAudioUnitErr_NoConnection;
    auto device = unit->server->device(unit->deviceID);
    if (!device || !device->isAlive()) return kAudioHardwareBadDeviceError;
    const auto& layout = device->io().layout();
    unit->deviceInChannels = totalChannels(layout.inputChannels);
    unit->deviceOutChannels = totalChannels(layout.outputChannels);
    if (unit->inputEnabled && unit->deviceInChannels == 0) return kAudioUnitErr_NoConnection;
    if (unit->outputEnabled && unit->deviceOutChannels == 0) return kAudioUnitErr_NoConnection;
    if (!unit->inputClientFormatSet) unit->inputClientFormat = makeFloatFormat(device->nominalRate(), unit->deviceInChannels, false);
    if (!unit->outputClientFormatSet)
        unit->outputClientFormat = makeFloatFormat(device->nominalRate(), unit->deviceOutChannels, false);

    const std::uint32_t maxFrames = unit->maxFrames;
    unit->captured.assign(static_cast<std::size_t>(std::max(unit->deviceInChannels, 1u)) * maxFrames, 0.0f);
    // The render buffers of the output side, in the client format.
    const auto& of = unit->outputClientFormat;
    const bool nonInterleaved = of.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const std::uint32_t buffers = nonInterleaved ? of.mChannelsPerFrame : 1;
    const std::uint32_t perBuffer = nonInterleaved ? 1 : of.mChannelsPerFrame;
    unit->renderStorage.assign(static_cast<std::size_t>(of.mChannelsPerFrame) * maxFrames, 0.0f);
    unit->renderListBytes.assign(audioBufferListSize(buffers), 0);
    unit->renderPointers.assign(buffers, nullptr);
    auto* list = reinterpret_cast<AudioBufferList*>(unit->renderListBytes.data());
    list->mNumberBuffers = buffers;
    for (std::uint32_t b = 0; b < buffers; ++b) {
        list->mBuffers[b].mNumberChannels = perBuffer;
        unit->renderPointers[b] = unit->renderStorage.data() + static_cast<std::size_t>(b) * perBuffer * maxFrames;
    }

    AudioDeviceIOProcID proc = nullptr;
    const OSStatus status = unit->server->createIOProc(
        unit->deviceID,
        [unit](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime, AudioBufferList* out,
               const AudioTimeStamp* outTime) { unit->cycle(in, inTime, out, outTime); },
        &proc);
    if (status != kAudioHardwareNoError) return status;
    unit->device = std::move(device);
    unit->proc = proc;
    unit->initialized = true;
    return kAudioHardwareNoError;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
    if (!unit) return kAudio_ParamError;
    if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioOutputUnitStart, 0, 0, 0, 0)) return f;
    std::lock_guard<std::mutex> lock(unit->mutex);
    if (!unit->initialized) return kAudioUnitErr_Uninitialized;
    if (unit->running) return kAudioHardwareNoError;
    if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioDeviceStart, unit->deviceID, 0, 0, 0)) return f;
    const OSStatus status = unit->server->startProc(unit->device, unit->proc);
    if (status == kAudioHardwareNoError) unit->running = true;
    return status;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
    if (!unit) return kAudio_ParamError;
    if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioOutputUnitStop, 0, 0, 0, 0)) return f;
    std::lock_guard<std::mutex> lock(unit->mutex);
    if (!unit->running) return kAudioHardwareNoError;
    // Straight to the device: a device that went away has already stopped
    // every procedure of its own, and no injected fault may keep a callback alive.
    if (unit->device) unit->server->stopProc(unit->device, unit->proc);
    unit->running = false;
    return kAudioHardwareNoError;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
    if (!unit) return kAudio_ParamError;
    AudioOutputUnitStop(unit);
    std::lock_guard<std::mutex> lock(unit->mutex);
    if (!unit->initialized) return kAudioHardwareNoError;
    if (unit->device) unit->server->destroyProc(unit->device, unit->proc);
    unit->device.reset();
    unit->proc = nullptr;
    unit->initialized = false;
    return kAudioHardwareNoError;
}

void AudioUnitInstance::cycle(const AudioBufferList* in, const AudioTimeStamp* inTime, AudioBufferList* out,
                              const AudioTimeStamp* outTime) noexcept {
    if (inputEnabled && in && in->mNumberBuffers > 0) {
        std::uint32_t frames = 0;
        if (in->mBuffers[0].mNumberChannels) frames = in->mBuffers[0].mDataByteSize / (4 * in->mBuffers[0].mNumberChannels);
        capturedFrames = std::min(frames, maxFrames);
        std::uint32_t channel = 0;
        for (std::uint32_t b = 0; b < in->mNumberBuffers; ++b) {
            const auto& buf = in->mBuffers[b];
            const auto* src = static_cast<const float*>(buf.mData);
            for (std::uint32_t c = 0; c < buf.mNumberChannels; ++c, ++channel) {
                float* dst = captured.data() + static_cast<std::size_t>(channel) * maxFrames;
                for (std::uint32_t i = 0; i < capturedFrames; ++i) dst[i] = src[i * buf.mNumberChannels + c];
            }
        }
        if (inputCallback.inputProc && frames > 0) {
            inCycle = true;
            AudioUnitRenderActionFlags flags = 0;
            inputCallback.inputProc(inputCallback.inputProcRefCon, &flags, inTime, 1, frames, nullptr);
            inCycle = false;
        }
    }
    if (outputEnabled && out && out->mNumberBuffers > 0 && out->mBuffers[0].mNumberChannels) {
        const std::uint32_t frames = out->mBuffers[0].mDataByteSize / (4 * out->mBuffers[0].mNumberChannels);
        if (frames == 0 || frames > maxFrames || !renderCallback.inputProc) return;  // silence
        auto* list = reinterpret_cast<AudioBufferList*>(renderListBytes.data());
        for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b) {
            list->mBuffers[b].mData = renderPointers[b];
            list->mBuffers[b].mDataByteSize = frames * list->mBuffers[b].mNumberChannels * 4;
            std::memset(renderPointers[b], 0, list->mBuffers[b].mDataByteSize);
        }
        AudioUnitRenderActionFlags flags = 0;
        if (renderCallback.inputProc(renderCallback.inputProcRefCon, &flags, outTime, 0, frames, list) != 0) return;
        // Client channel k (of its buffers, in order) plays on device channel k.
        std::uint32_t deviceChannel = 0;
        for (std::uint32_t b = 0; b < out->mNumberBuffers; ++b) {
            auto& dbuf = out->mBuffers[b];
            auto* dst = static_cast<float*>(dbuf.mData);
            for (std::uint32_t c = 0; c < dbuf.mNumberChannels; ++c, ++deviceChannel) {
                // Locate the client channel deviceChannel.
                std::uint32_t k = deviceChannel;
                const float* src = nullptr;
                std::uint32_t stride = 1;
                for (std::uint32_t cb = 0; cb < list->mNumberBuffers; ++cb) {
                    const auto& cbuf = list->mBuffers[cb];
                    if (k < cbuf.mNumberChannels) {
                        if (cbuf.mData && cbuf.mDataByteSize >= frames * cbuf.mNumberChannels * 4) {
                            src = static_cast<const float*>(cbuf.mData) + k;
                            stride = cbuf.mNumberChannels;
                        }
                        break;
                    }
                    k -= cbuf.mNumberChannels;
                }
                if (!src) continue;
                for (std::uint32_t i = 0; i < frames; ++i) dst[i * dbuf.mNumberChannels + c] = src[i * stride];
            }
        }
    }
}

OSStatus AudioUnitInstance::render(AudioUnitRenderActionFlags*, std::uint32_t bus, std::uint32_t frames,
                                   AudioBufferList* ioData) noexcept {
    if (!ioData) return kAudio_ParamError;
    if (bus != 1 || !inputEnabled) return kAudioUnitErr_InvalidElement;
    if (!inCycle) return kAudioUnitErr_CannotDoInCurrentContext;
    if (frames > capturedFrames) return kAudioUnitErr_TooManyFramesToProcess;
    std::uint32_t clientChannel = 0;
    for (std::uint32_t b = 0; b < ioData->mNumberBuffers; ++b) {
        auto& buf = ioData->mBuffers[b];
        const std::uint32_t channels = std::max(buf.mNumberChannels, 1u);
        const std::uint32_t bytes = frames * channels * 4;
        if (!buf.mData) {
            if (channels != 1) return kAudio_ParamError;
            buf.mData = captured.data() + static_cast<std::size_t>(std::min(clientChannel, deviceInChannels - 1)) * maxFrames;
            buf.mDataByteSize = bytes;
            ++clientChannel;
            continue;
        }
        if (buf.mDataByteSize < bytes) return kAudio_ParamError;
        auto* dst = static_cast<float*>(buf.mData);
        for (std::uint32_t c = 0; c < channels; ++c, ++clientChannel) {
            if (clientChannel < deviceInChannels) {
                const float* src = captured.data() + static_cast<std::size_t>(clientChannel) * maxFrames;
                if (channels == 1)
                    std::memcpy(dst, src, static_cast<std::size_t>(frames) * 4);
                else
                    for (std::uint32_t i = 0; i < frames; ++i) dst[i * channels + c] = src[i];
            } else {
                for (std::uint32_t i = 0; i < frames; ++i) dst[i * channels + c] = 0.0f;
            }
        }
        buf.mDataByteSize = bytes;
    }
    return kAudioHardwareNoError;
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*,
                         std::uint32_t bus, std::uint32_t frames, AudioBufferList* ioData) {
    if (!unit) return kAudio_ParamError;
    if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioUnitRender, 0, 0, 0, bus)) return f;
    return unit->render(flags, bus, frames, ioData);
}

}  // namespace platform::coreaudio
