using System.Runtime.CompilerServices;

// The tests check the internal records against the C header.
[assembly: InternalsVisibleTo("Korrin.Tests")]
