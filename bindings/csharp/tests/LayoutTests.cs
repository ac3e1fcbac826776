using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;

namespace Korrin.Tests
{
    // The binding's records and constants against the public header.
    internal static class LayoutTests
    {
        private static string HeaderText()
        {
            return File.ReadAllText(Runner.Header);
        }

        // record -> size, and record -> field -> offset, from the header's layout assertions.
        private static Dictionary<string, KeyValuePair<int, Dictionary<string, int>>> HeaderPins()
        {
            var pins = new Dictionary<string, KeyValuePair<int, Dictionary<string, int>>>();
            var text = HeaderText();
            foreach (Match m in Regex.Matches(text, @"KRN_LAYOUT_ASSERT\(sizeof\((\w+)\) == (\d+),"))
                pins[m.Groups[1].Value] = new KeyValuePair<int, Dictionary<string, int>>(int.Parse(m.Groups[2].Value),
                    new Dictionary<string, int>());
            foreach (Match m in Regex.Matches(text, @"KRN_LAYOUT_ASSERT\(offsetof\((\w+), (\w+)\) == (\d+),"))
                pins[m.Groups[1].Value].Value[m.Groups[2].Value] = int.Parse(m.Groups[3].Value);
            Assert.True(pins.Count > 0, "layout pins found in " + Runner.Header);
            return pins;
        }

        private static Dictionary<string, string> HeaderDefines()
        {
            var defines = new Dictionary<string, string>();
            foreach (Match m in Regex.Matches(HeaderText(), @"^#define (KRN_\w+) (\S+)$", RegexOptions.Multiline))
                defines[m.Groups[1].Value] = m.Groups[2].Value;
            return defines;
        }

        [Test]
        private static void TheTableOfTheBindingIsEveryPinOfTheHeaderForItsRecords()
        {
            var header = HeaderPins();
            foreach (var pin in RecordLayout.Pins)
            {
                var expected = header[pin.HeaderName];
                Assert.Equal(expected.Key, pin.Size, pin.HeaderName + " size");
                Assert.Sequence(expected.Value.OrderBy(f => f.Key).Select(f => f.Key + "@" + f.Value),
                    pin.Fields.OrderBy(f => f.HeaderName).Select(f => f.HeaderName + "@" + f.Offset), pin.HeaderName + " fields");
            }
        }

        [Test]
        private static void TheStructsMatchTheTable()
        {
            Assert.Sequence(new string[0], RecordLayout.Problems(RecordLayout.Pins), "problems");
            RecordLayout.Check();
        }

        [Test]
        private static void ADriftedRecordIsNamed()
        {
            var drifted = new[]
            {
                new RecordPin("PoseRecord", typeof(PoseRecord), 180, new FieldPin("leadingBytes", 0),
                    new FieldPin("poseMatrix", 12), new FieldPin("middleBytes", 76), new FieldPin("originModel", 144),
                    new FieldPin("trailingBytes", 144)),
                new RecordPin("EventRecord", typeof(EventRecord), 32, new FieldPin("type", 0), new FieldPin("kind", 4)),
            };
            var problems = RecordLayout.Problems(drifted);
            Assert.True(problems.Contains("PoseRecord is 176 bytes here, 180 in the header"), string.Join("; ", problems));
            Assert.True(problems.Contains("PoseRecord.originModel is at offset 140 here, 144 in the header"), string.Join("; ", problems));
            Assert.True(problems.Contains("EventRecord has no field kind here"), string.Join("; ", problems));
        }

        [Test]
        private static void ConstantsAreTheHeaders()
        {
            var d = HeaderDefines();
            Assert.Equal(int.Parse(d["KRN_DEVICE_HEADSET"]), (int)Device.Headset, "headset");
            Assert.Equal(int.Parse(d["KRN_DEVICE_CONTROLLER_0"]), (int)Device.Controller0, "controller 0");
            Assert.Equal(int.Parse(d["KRN_DEVICE_CONTROLLER_1"]), (int)Device.Controller1, "controller 1");
            Assert.Equal(int.Parse(d["KRN_MODE_USB"]), NativeMethods.ModeUsb, "USB mode");
            Assert.Equal(int.Parse(d["KRN_MODE_NETWORK"]), NativeMethods.ModeNetwork, "network mode");
            Assert.Equal(int.Parse(d["KRN_INIT_OK"]), NativeMethods.InitOk, "OK");
            Assert.Equal(d["KRN_KEY_RENDER_MODEL_NAME"].Trim('"'), NativeMethods.KeyRenderModelName, "key");
            Assert.Equal(uint.Parse(d["KRN_PARAMETER_BUFFER_MIN"].TrimEnd('u')), NativeMethods.ParameterBufferMin, "buffer");
            Assert.True(NativeMethods.NameBufferSize >= NativeMethods.ParameterBufferMin, "name buffer big enough");
            string[] codes = { "NETWORK_START_FAILED", "ALREADY_ACTIVE", "NO_USB_DEVICE", "NO_REPLY", "BAD_ADDRESS" };
            Assert.Sequence(new[] { 1, 2, 3, 4, 5 }, codes.Select(c => int.Parse(d["KRN_INIT_" + c])), "start-up codes");
        }
    }
}
