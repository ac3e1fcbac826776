using System;
using System.Runtime.InteropServices;

namespace Korrin
{
    // The library's twelve functions and its records, as Korrin_Simulator.h
    // declares them. Every record is blittable: the marshaller pins and
    // passes it as it is, so its layout must be the header's to the byte,
    // which RecordLayout checks before the first call. The functions are
    // called through the library that LibraryLoader finds, loaded on the
    // first call.
    internal static class NativeMethods
    {
        internal const int ModeUsb = 0;
        internal const int ModeNetwork = 1;
        internal const int InitOk = 0;
        internal const int PoseCount = 3;
        internal const uint ParameterBufferMin = 30;
        // The device's name field is 32 bytes; one more for the terminator.
        internal const int NameBufferSize = 33;
        internal const string KeyRenderModelName = "GetRenderModelName";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void PrintCallback(IntPtr text);

        internal static void SetPrintCallback(PrintCallback callback) { LibraryLoader.Functions.SetPrintCallback(callback); }

        internal static int KRN_Init_S(int mode, byte[] address) { return LibraryLoader.Functions.KRN_Init_S(mode, address); }

        internal static void KRN_Quit_S() { LibraryLoader.Functions.KRN_Quit_S(); }

        internal static void KRN_GetSyncPose_S(int originModel, PoseRecord[] poseArray, uint poseCount)
        {
            LibraryLoader.Functions.KRN_GetSyncPose_S(originModel, poseArray, poseCount);
        }

        internal static byte KRN_GetInputButtonState_S(int deviceType, int inputId)
        {
            return LibraryLoader.Functions.KRN_GetInputButtonState_S(deviceType, inputId);
        }

        internal static byte KRN_GetInputTouchState_S(int deviceType, int inputId)
        {
            return LibraryLoader.Functions.KRN_GetInputTouchState_S(deviceType, inputId);
        }

        internal static AxisValue KRN_GetInputAnalogAxis_S(int deviceType, int inputId)
        {
            return LibraryLoader.Functions.KRN_GetInputAnalogAxis_S(deviceType, inputId);
        }

        internal static byte KRN_IsDeviceConnected_S(int deviceType) { return LibraryLoader.Functions.KRN_IsDeviceConnected_S(deviceType); }

        internal static int KRN_GetDegreeOfFreedom_S(int deviceType) { return LibraryLoader.Functions.KRN_GetDegreeOfFreedom_S(deviceType); }

        internal static float KRN_GetDeviceBatteryPercentage_S(int deviceType)
        {
            return LibraryLoader.Functions.KRN_GetDeviceBatteryPercentage_S(deviceType);
        }

        internal static uint KRN_GetParameters_S(int deviceType, byte[] key, byte[] buffer, uint bufferSize)
        {
            return LibraryLoader.Functions.KRN_GetParameters_S(deviceType, key, buffer, bufferSize);
        }

        internal static byte KRN_PollEventQueue_S(out EventRecord record) { return LibraryLoader.Functions.KRN_PollEventQueue_S(out record); }
    }

    // Blocks of opaque bytes, as words so that the records stay blittable
    // without unsafe code (which Unity projects must opt into).
    [StructLayout(LayoutKind.Sequential)]
    internal struct Words3 { internal uint W0, W1, W2; }

    [StructLayout(LayoutKind.Sequential)]
    internal struct Words7 { internal uint W0, W1, W2, W3, W4, W5, W6; }

    [StructLayout(LayoutKind.Sequential)]
    internal struct Words8 { internal uint W0, W1, W2, W3, W4, W5, W6, W7; }

    [StructLayout(LayoutKind.Sequential)]
    internal struct Words16 { internal Words8 Low, High; }

    [StructLayout(LayoutKind.Sequential)]
    internal struct Floats16
    {
        internal float M0, M1, M2, M3, M4, M5, M6, M7, M8, M9, M10, M11, M12, M13, M14, M15;

        internal float[] ToArray()
        {
            return new[] { M0, M1, M2, M3, M4, M5, M6, M7, M8, M9, M10, M11, M12, M13, M14, M15 };
        }
    }

    // Field names are the header's, so that the layout check can name them.
    [StructLayout(LayoutKind.Sequential)]
    internal struct PoseRecord
    {
        internal Words3 leadingBytes;
        internal Floats16 poseMatrix;
        internal Words16 middleBytes;
        internal int originModel;
        internal Words8 trailingBytes;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct EventRecord
    {
        internal int type;
        internal Words7 payload;

        internal byte[] PayloadBytes()
        {
            var words = new[] { payload.W0, payload.W1, payload.W2, payload.W3, payload.W4, payload.W5, payload.W6 };
            var bytes = new byte[28];
            // The record is little-endian on the wire and in memory alike.
            Buffer.BlockCopy(words, 0, bytes, 0, bytes.Length);
            return bytes;
        }
    }
}
