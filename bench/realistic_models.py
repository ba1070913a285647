#!/usr/bin/env python3
"""Writes the model folders of a HOME as the start-up and memory benchmarks load them.

usage: realistic_models.py HOME

The folders of the three models the program loads at start (the Chinese recogniser,
punctuation and VAD), each with the byte sizes of the published files (tests/fixtures/make_models.py
--home --exact-sizes), the Chinese recogniser being the one of realistic size that the
recognition benchmark runs (make_models.py --bench-home), padded to the published size.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import make_models as m  # noqa: E402


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    home = argv[1]
    for model_id in (m.ZH_ID, m.PUNC_ID, m.VAD_ID):
        m.write_model_folder(home, model_id, exact_sizes=True)
    folder = m.model_dir(home, m.ZH_ID)
    sizes = m.EXACT_SIZES[m.ZH_ID]
    vocab = m.bench_tokens()
    m.write_text(os.path.join(folder, "tokens.json"), m.tokens_json(vocab), sizes["tokens.json"], m.FILLERS["json"])
    m.write_onnx(os.path.join(folder, "model_quant.onnx"), m.make_bench_paraformer(vocab, m.ZH_PATTERN, m.BENCH_BLOCKS),
                 sizes["model_quant.onnx"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
