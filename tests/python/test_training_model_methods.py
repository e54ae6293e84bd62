"""TrainingModel's training, optimizer, save and clone methods as the class shows them."""

import pytest

from brevanto_solvane import InferenceModel, TrainingModel

SIGNATURES = {
    "clone_inf": "($self)",
    "optim_step": "($self, lr, wd, max_grad_norm, skip_nan_gradients)",
    "save": "($self, model_name)",
    "train_language_modelling": "($self, thread)",
    "train_ppo": "($self, thread, trajectory_logprobs, advantages, clip_range)",
    "train_grpo": "($self, thread, trajectory_logprobs, reference_logprobs, advantages, clip_range, kl_beta)",
    "train_gspo": "($self, thread, trajectory_logprobs, reference_logprobs, advantage, left_clip, right_clip, kl_beta)",
    "train_trust_region_mse": "($self, thread, targets, clip_center, clip_range)",
    "train_mse_per_token": "($self, thread, targets)",
    "train_mse": "($self, thread, target)",
    "train_ranking": "($self, pos_thread, neg_thread)",
    "train_dpo": "($self, sample_pos, sample_neg, ref_logprobs_pos, ref_logprobs_neg, beta)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    method = TrainingModel.__dict__[name]
    assert method.__text_signature__ == signature
    assert method.__doc__ in (None, "")
    assert not hasattr(InferenceModel, name)


def test_training_methods_are_listed_in_order():
    names = [n for n in TrainingModel.__dict__ if n in SIGNATURES]
    assert names == list(SIGNATURES)
